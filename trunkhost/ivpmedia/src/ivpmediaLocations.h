// Location codes of the media path's frame allocations (121 upward) and
// releases (601 upward), one per call site (diagnostics only).
#pragma once

enum ivpmedia_location : int {
  IVPMEDIA_ALLOC_REBUILT = 121,
  IVPMEDIA_ADD_REDUNDANCY_HISTORY = 122,
  IVPMEDIA_ADD_RECOVERY_OUTPUT = 123,
  IVPMEDIA_RELEASE_REDUNDANCY_HISTORY = 601,
  IVPMEDIA_RELEASE_RECOVERY_SLOT = 602,
  IVPMEDIA_RELEASE_REBUILD_FAILED = 603,
};

enum ivpmedia_jb_location : int {
  IVPMEDIA_RELEASE_JB_EMPTY = 610,
  IVPMEDIA_RELEASE_JB_NO_DESCRIPTOR = 611,
  IVPMEDIA_RELEASE_JB_DROPPED = 612,
  IVPMEDIA_RELEASE_JB_PLAYED = 613,
  IVPMEDIA_RELEASE_JB_RESET = 614,
};
