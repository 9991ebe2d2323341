// The texts of a SOAP message as the runtime's XML reader will take them,
// judged and made readable before the reader sees the message.
//
// The runtime, reading strings as UTF-8, hands on other text than a
// message holds in three ways: a byte that begins no UTF-8 character is
// read as the character of that number (FF as U+00FF), an overlong form as
// the character it spells (C0 AF as '/'), and a character reference of more
// than six characters between '&' and ';' (&#x1F600;, &#128512;,
// &#x000041;) is cut after its seventh, the rest read as text. It also cuts
// a text at a NUL byte. Each of these would reach an operation, a stored
// setting or a peer as another text.
//
// SoapPrepareXmlText reads the message once, as the reader does (elements,
// attributes, comments, CDATA sections, processing instructions and
// declarations), and refuses it where a text would change, naming the
// element: a byte sequence that is not UTF-8, a NUL byte, a character
// reference naming no character (0, a surrogate, above U+10FFFF) or a
// control character no XML text carries (U+0001 to U+001F but tab, line
// feed and carriage return). Each character reference the runtime would
// cut is written instead as the character's UTF-8 bytes (or, for '<', '&',
// '>', quotes and the three blanks above, as a short reference the reader
// takes whole), so the operation gets the character the message named.
// Every other byte stays as it came.
//
// The same pass bounds the message's shape, which the runtime's reader
// would otherwise spend time on before any value is checked: an element
// nested deeper than the level limit, or one carrying more attributes
// (namespace declarations included) than the attribute limit, is refused.
#pragma once

#include <cstddef>
#include <string>

struct SoapXmlLimits {
  unsigned maxLevel = 32;  // elements nested in one another, the outermost counting 1
  unsigned maxAttributes = 64;  // attributes and namespace declarations of one element
};

enum class SoapXmlRefusal {
  None,
  Text,  // a text would change (not UTF-8, a NUL, a reference naming no character it can carry)
  Level,  // nested deeper than the level limit
  Attributes,  // an element with more attributes than the attribute limit
};

struct SoapXmlVerdict {
  SoapXmlRefusal refusal = SoapXmlRefusal::None;
  // What is refused: the element (or "attribute A of E", or "the message"
  // for markup), and why, with the byte where (counted from 1 in the text
  // the operation would get, or in the message): "loginName" and "is not
  // valid UTF-8 (at byte 3)". Both empty when the message is taken.
  std::string what;
  std::string why;
  bool Taken() const { return refusal == SoapXmlRefusal::None; }
  std::string Fault() const { return what + " " + why; }
};

// Judges xml and, when it is taken, rewrites in it the character
// references the runtime would cut. A message cut short is judged as far
// as it goes (its end is the reader's to find).
SoapXmlVerdict SoapPrepareXmlText(std::string& xml, const SoapXmlLimits& limits);
