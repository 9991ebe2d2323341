// The texts a served request brought, judged before its operation runs.
// Contexts read strings as UTF-8, yet the runtime hands on what no UTF-8
// text holds: a surrogate or a character above U+10FFFF, raw or written as
// a character reference (&#xD800;). Such a text is never passed on, stored
// or echoed: the request is refused.
#pragma once

#include <stdsoap2.h>

#include <initializer_list>

// One text of a request: its element as the wire names it, and its value
// (null when the element was absent).
struct SoapRequestText {
  const char* element;
  const char* value;
};

// SOAP_OK when the request's envelope held no text the runtime reads as
// another or no XML text carries (SoapPrepareXmlText: not UTF-8, a NUL or
// another character no XML text carries, raw or as a reference, an entity
// other than XML's five) and every text is absent or well-formed UTF-8. Otherwise one
// level-2 line "<service> request refused: <element> of <operation> is not
// valid UTF-8 (at byte N), nothing done" (never the text) and a client
// fault "<element> is not valid UTF-8 (at byte N)" as the answer (for the
// envelope's refusal, its own words: "<element> holds U+0004, a character
// it cannot carry (at byte N)"); the runtime's result of that fault is
// returned. A file-transfer operation, whose request has no texts of its
// own to name, calls it with none.
int SoapRefuseTextsNotCarried(struct soap* ctx, const char* service, const char* operation,
                              std::initializer_list<SoapRequestText> texts);
