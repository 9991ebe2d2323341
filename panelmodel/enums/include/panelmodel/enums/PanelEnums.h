// Enumerations of the panel model that settings and the UI API share.
// Each has a fixed underlying type, so a stored number outside the named
// values can be carried (and refused by whoever validates it) without
// undefined behaviour.
#pragma once

// Silence detection of the media engine.
enum SilenceDetectMode : int { SILENCE_DETECT_DISABLED = 0, SILENCE_DETECT_FIXED = 1, SILENCE_DETECT_ADAPTIVE = 2 };

// Frame encryption of a call.
enum EncryptionMode : int { ENCRYPTION_DISABLED = 0, ENCRYPTION_AES = 1 };

// Which invitations are answered without asking the user.
enum AutoAnswerMode : int { AUTOANSWER_OFF = 0, AUTOANSWER_ALL = 1, AUTOANSWER_SELECTED = 2 };

// Network type of the matrix connection: a stored number passed through
// unchanged; 3 is the default setting.
enum NetworkType : int { NETWORK_TYPE_DEFAULT = 3 };
