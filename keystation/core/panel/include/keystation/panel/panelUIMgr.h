// CPanelUIMgr: the panel program's UI API. The GUI's requests arrive here
// (on the GUI thread) and go, one call each, to the core object or to the
// configuration; it also makes the GUI object.
#pragma once

#include <panelmodel/uiapi.h>

class CSoftPanel;

class CPanelUIMgr : public CUIApi {
 public:
  // core: the core object the requests go to (not owned).
  explicit CPanelUIMgr(CSoftPanel* core);
  ~CPanelUIMgr() override;

  CPanelUI* CreatePanelUI(int mode) override;

 private:
  CSoftPanel* m_core;
};
