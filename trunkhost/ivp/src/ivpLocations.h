// Location codes of this library's frame allocations (141 upward) and
// releases (641 upward), one per call site (diagnostics only).
#pragma once

enum ivp_object_location : int {
  IVP_ALLOC_PLAYBACK = 141,
  IVP_RELEASE_PLAYBACK_NO_SIZE = 641,
  IVP_RELEASE_PLAYBACK_NO_DATA = 642,
  IVP_RELEASE_CAPTURE_NO_AP = 643,
  IVP_RELEASE_NO_MEDIA = 644,
};
