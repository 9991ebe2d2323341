// The texts of a SOAP message as the runtime's XML reader will take them,
// judged and handed on in a form the reader can take in one way only.
//
// Left to itself, the runtime reads many forms of a message as another
// text than the message names: a byte that begins no UTF-8 character as
// the character of that number (FF as U+00FF), an overlong form as the
// character it spells (C0 AF as '/'), a character reference of more than
// six characters between '&' and ';' cut after its seventh, an entity
// other than XML's five as an HTML name or, unknown, as U+007F, a text
// under a declaration of another encoding as that encoding, and a NUL as
// the text's end; comments, processing instructions and declarations it
// passes over in ways of its own.
//
// SoapPrepareXmlText reads the message once as an XML reader does
// (elements, attributes, texts, CDATA sections, comments, processing
// instructions) and writes it anew: each element and attribute under the
// name it came with, each text and attribute value as the characters the
// message named, written as UTF-8 with '&', '<' and '>' (and '"' in a
// value) as &amp; &lt; &gt; &quot;, a carriage return (which only a
// reference names) as &#13;, and nothing else: no declaration,
// comment or processing instruction, no byte-order mark, nothing after the
// outermost element's end (a text there is judged all the same, and an
// element refused). Text before the outermost element stays, so a body
// that is no envelope stays one. Line ends are read as XML reads them: a
// carriage return and the line feed after it, or a carriage return alone,
// are one line feed, in texts, CDATA sections and attribute values alike
// (the runtime would hand them on as they came). The runtime reads the
// texts of the message so written exactly as this reader decoded them.
//
// It refuses where a text holds what no XML text carries, naming the
// element: a byte sequence that is not UTF-8, a NUL, a control character
// (U+0001 to U+001F but tab, line feed and carriage return), U+FFFE or
// U+FFFF, as bytes or as a character reference, a reference naming a
// surrogate or no character, an entity other than &lt; &gt; &amp; &quot;
// &apos; (in that case), and a '&' that begins no reference. It refuses the
// message where its markup could be read in another way: a document type
// declaration, an XML declaration naming an encoding other than UTF-8, a
// UTF-16 byte-order mark (only UTF-8 is taken), and
// markup that is not well-formed (an unquoted or missing attribute value,
// '<' in a value, an end tag that closes another element, a stray "<!").
//
// The same pass bounds the message's shape, which the runtime's reader
// would otherwise spend time on before any value is checked: an element
// nested deeper than the level limit, or one carrying more attributes
// (namespace declarations included) than the attribute limit, is refused.
#pragma once

#include <cstddef>
#include <string>

// XML's white space, which separates names, attributes and the parts of a
// declaration: space, tab, carriage return and line feed.
inline bool SoapXmlBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct SoapXmlLimits {
  unsigned maxLevel = 32;  // elements nested in one another, the outermost counting 1
  unsigned maxAttributes = 64;  // attributes and namespace declarations of one element
};

enum class SoapXmlRefusal {
  None,
  Text,  // a text holds what no XML text carries, or what the runtime would read as another
  Level,  // nested deeper than the level limit
  Attributes,  // an element with more attributes than the attribute limit
  Markup,  // markup that could be read in another way (or, for an attachment
  // message, an envelope in a part the runtime would not take)
};

struct SoapXmlVerdict {
  SoapXmlRefusal refusal = SoapXmlRefusal::None;
  // What is refused: the element (or "attribute A of E", or "the message"
  // for markup), and why, with the byte where (counted from 1 in the text
  // the operation would get, or in the message): "loginName" and "is not
  // valid UTF-8 (at byte 3)". Both empty when the message is taken.
  std::string what;
  std::string why;
  // The outermost element ended within the message.
  bool whole = false;
  bool Taken() const { return refusal == SoapXmlRefusal::None; }
  std::string Fault() const { return what + " " + why; }
};

// Judges xml and, when it is taken, writes it anew as above. A message cut
// short is judged and written as far as it goes, the construct it ends in
// left out, so the runtime finds it cut short. After a text's refusal the
// rest is still read for a refusal of its shape or markup, which then
// stands instead. A refused message stays as it came.
SoapXmlVerdict SoapPrepareXmlText(std::string& xml, const SoapXmlLimits& limits);
