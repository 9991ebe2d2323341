// The UI manager: the GUI's requests to the core object and the settings.
#include <keystation/panel/panelUIMgr.h>

#include <keystation/panel/softPanel.h>

#include <gui/SoftPanelUI.h>

CPanelUIMgr::CPanelUIMgr(CSoftPanel* core) : m_core(core)
{
  m_pPanelUI = nullptr;
  m_hUIModule = nullptr;
  m_ifbMode.store(0);
}

CPanelUIMgr::~CPanelUIMgr() = default;

CPanelUI* CPanelUIMgr::CreatePanelUI(int /*mode*/)
{
  m_pPanelUI = new CSoftPanelUI();
  return m_pPanelUI;
}
