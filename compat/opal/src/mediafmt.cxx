/*
 * Keeps the process-wide registry of media formats and the lists in which formats are filtered and
 * ordered. Constructing a format with full parameters registers it, while constructing one from a
 * name copies the registered entry. Formats are values, so later changes to a copy reach the
 * registry only through SetRegisteredMediaFormat. Names and option names are compared without case
 * throughout. Lists keep each name once and use '*' patterns for removal and ordering.
 */
#include <opal/mediafmt.h>

#include <ptlib/mutex.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <ostream>
#include <strings.h>

namespace {

std::string LowerKey(const PString& name)
{
  std::string key(name.c_str());
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char& c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The registry: one per process, inside this shared object.
struct Registry {
  TsaMutex mutex;
  std::vector<OpalMediaFormat> formats TSA_GUARDED_BY(mutex);  // registration order

  // The pointer leads into the vector, where a later push_back may move the elements, so it is
  // good only while the mutex is held.
  const OpalMediaFormat* FindLocked(const char* name) const TSA_REQUIRES(mutex)
  {
    for (const auto& f : formats)
      if (OpalMediaFormat::NamesEqual(f.GetName(), name))
        return &f;
    return nullptr;
  }
};

Registry& GetRegistry()
{
  // Built on first use, so formats defined as static objects in other sources can register
  // whatever the initialization order.
  static Registry registry;
  return registry;
}

// The built-in formats exist before anybody looks formats up.
void EnsurePredefined()
{
  // The static initializer runs once, and concurrent callers wait for it. It constructs formats
  // that call Register, so Register must not call EnsurePredefined: that would re-enter this
  // initializer.
  static const bool done = (GetOpalPCM16(), GetOpalG711_ULAW_64K(), GetOpalG711_ALAW_64K(), true);
  (void)done;
}

}  // namespace

bool OpalMediaFormat::NamesEqual(const char* a, const char* b)
{
  // Null counts as an empty name, so strcasecmp never receives a null pointer.
  return strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

OpalMediaFormat::OpalMediaFormat() = default;

OpalMediaFormat::OpalMediaFormat(const char* name)
{
  if (name == nullptr || *name == '\0')
    return;
  // Must come before the lock, because creating the built-in formats takes the registry mutex
  // itself.
  EnsurePredefined();
  Registry& reg = GetRegistry();
  TsaLockGuard guard(reg.mutex);
  // An unknown name leaves the object as the default constructor made it.
  if (const OpalMediaFormat* f = reg.FindLocked(name))
    *this = *f;
}

OpalMediaFormat::OpalMediaFormat(const PString& name) : OpalMediaFormat(name.c_str()) {}

OpalMediaFormat::OpalMediaFormat(const char* fullName, unsigned defaultSessionID,
                                 RTP_DataFrame::PayloadTypes rtpPayloadType, const char* encodingName, bool needsJitter,
                                 unsigned bandwidth, PINDEX frameSize, unsigned frameTime, unsigned clockRate, time_t)
    : m_name(fullName),
      m_payloadType(rtpPayloadType),
      m_encodingName(encodingName != nullptr ? encodingName : ""),
      m_defaultSessionID(defaultSessionID)
{
  // The numeric properties are kept as options. They are set before Register, because the registry
  // stores a copy of the object as it is at that moment.
  SetOptionBoolean(NeedsJitterOption(), needsJitter);
  SetOptionInteger(MaxBitRateOption(), static_cast<long>(bandwidth));
  SetOptionInteger(MaxFrameSizeOption(), frameSize);
  SetOptionInteger(FrameTimeOption(), static_cast<long>(frameTime));
  SetOptionInteger(ClockRateOption(), static_cast<long>(clockRate));
  Register();
}

void OpalMediaFormat::Register()
{
  if (!IsValid())
    return;
  Registry& reg = GetRegistry();
  TsaLockGuard guard(reg.mutex);
  // The first registration of a name wins: this object takes over the registered values and its
  // own arguments are dropped.
  if (const OpalMediaFormat* existing = reg.FindLocked(m_name)) {
    *this = *existing;
    return;
  }
  // Only payload types in the dynamic range may be moved. Fixed types and MaxPayloadType itself
  // are kept even when another format has them.
  if (m_payloadType >= RTP_DataFrame::DynamicBase && m_payloadType < RTP_DataFrame::MaxPayloadType) {
    auto used = [&reg](int pt) TSA_REQUIRES(reg.mutex) {
      return std::any_of(reg.formats.begin(), reg.formats.end(),
                         [pt](const OpalMediaFormat& f) { return f.GetPayloadType() == pt; });
    };
    if (used(m_payloadType)) {
      // Takes the lowest free number: with DynamicBase in use and the next one free, the format
      // gets DynamicBase + 1. If all are in use, it keeps the type it asked for.
      for (int pt = RTP_DataFrame::DynamicBase; pt < RTP_DataFrame::MaxPayloadType; ++pt) {
        if (!used(pt)) {
          m_payloadType = static_cast<RTP_DataFrame::PayloadTypes>(pt);
          break;
        }
      }
    }
  }
  // Appended last, so the stored copy has the final payload type.
  reg.formats.push_back(*this);
}

PObject::Comparison OpalMediaFormat::Compare(const PObject& obj) const
{
  const OpalMediaFormat* other = dynamic_cast<const OpalMediaFormat*>(&obj);
  // An object that is no media format sorts as if this one were greater.
  if (other == nullptr)
    return GreaterThan;
  // The name alone decides, so two copies with different options compare as equal.
  int r = strcasecmp(m_name.c_str(), other->m_name.c_str());
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

void OpalMediaFormat::PrintOn(std::ostream& strm) const
{
  strm << m_name.c_str();
}

bool OpalMediaFormat::HasOption(const PString& name) const
{
  return m_options.find(LowerKey(name)) != m_options.end();
}

long OpalMediaFormat::GetOptionInteger(const PString& name, long dflt) const
{
  auto it = m_options.find(LowerKey(name));
  // The map value is a pair: the name as first written, then the number.
  return it != m_options.end() ? it->second.second : dflt;
}

bool OpalMediaFormat::SetOptionInteger(const PString& name, long value)
{
  if (name.IsEmpty())
    return false;
  auto& entry = m_options[LowerKey(name)];
  // The lower-case key finds the entry and the first spelling is kept for display. Setting "Frame
  // Time" and then "frame time" leaves one entry, named "Frame Time", with the second value.
  if (entry.first.IsEmpty())
    entry.first = name;
  entry.second = value;
  return true;
}

PStringArray OpalMediaFormat::GetOptionNames() const
{
  PStringArray names;
  for (const auto& entry : m_options)
    names.AppendString(entry.second.first);
  return names;
}

const PString& OpalMediaFormat::NeedsJitterOption()
{
  // A function static, so constructors running during static initialization can already use the
  // name. The other option names work the same way.
  static const PString s("Needs Jitter");
  return s;
}

const PString& OpalMediaFormat::MaxBitRateOption()
{
  static const PString s("Max Bit Rate");
  return s;
}

const PString& OpalMediaFormat::MaxFrameSizeOption()
{
  static const PString s("Max Frame Size");
  return s;
}

const PString& OpalMediaFormat::FrameTimeOption()
{
  static const PString s("Frame Time");
  return s;
}

const PString& OpalMediaFormat::ClockRateOption()
{
  static const PString s("Clock Rate");
  return s;
}

OpalMediaFormatList OpalMediaFormat::GetAllRegisteredMediaFormats()
{
  OpalMediaFormatList list;
  GetAllRegisteredMediaFormats(list);
  return list;
}

void OpalMediaFormat::GetAllRegisteredMediaFormats(OpalMediaFormatList& copy)
{
  EnsurePredefined();
  Registry& reg = GetRegistry();
  std::vector<OpalMediaFormat> snapshot;
  {
    TsaLockGuard guard(reg.mutex);
    // Copied under the lock and appended after it is released. Appending with += skips names that
    // the caller's list already has.
    snapshot = reg.formats;
  }
  for (const auto& f : snapshot)
    copy += f;
}

bool OpalMediaFormat::SetRegisteredMediaFormat(const OpalMediaFormat& mediaFormat)
{
  Registry& reg = GetRegistry();
  TsaLockGuard guard(reg.mutex);
  for (auto& f : reg.formats) {
    if (NamesEqual(f.GetName(), mediaFormat.GetName())) {
      // Only the options are replaced; name, payload type and encoding name stay as registered. An
      // unknown name is not added, and copies already handed out do not change.
      f.m_options = mediaFormat.m_options;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

OpalAudioFormat::OpalAudioFormat(const char* fullName, RTP_DataFrame::PayloadTypes rtpPayloadType,
                                 const char* encodingName, PINDEX frameSize, unsigned frameTime, unsigned rxFrames,
                                 unsigned txFrames, unsigned maxFrames, unsigned clockRate, time_t)
{
  m_name = fullName;
  m_payloadType = rtpPayloadType;
  m_encodingName = encodingName != nullptr ? encodingName : "";
  m_defaultSessionID = DefaultAudioSessionID;
  // Frame time is in clock ticks, so 8 bytes per 8 ticks at 8000 Hz gives 8 * 8 * 8000 / 8 = 64000
  // bit/s. The ULL factor makes the product 64 bits wide, and a frame time of 0 gives rate 0
  // instead of a division by zero.
  unsigned bitRate = frameTime != 0 ? static_cast<unsigned>(8ULL * frameSize * clockRate / frameTime) : 0;
  SetOptionBoolean(NeedsJitterOption(), true);
  SetOptionInteger(MaxBitRateOption(), static_cast<long>(bitRate));
  SetOptionInteger(MaxFrameSizeOption(), frameSize);
  SetOptionInteger(FrameTimeOption(), static_cast<long>(frameTime));
  SetOptionInteger(ClockRateOption(), static_cast<long>(clockRate));
  SetOptionInteger(RxFramesPerPacketOption(), static_cast<long>(rxFrames));
  SetOptionInteger(TxFramesPerPacketOption(), static_cast<long>(txFrames));
  SetOptionInteger("Max Frames Per Packet", static_cast<long>(maxFrames));
  // Comes after all options are set, or the registered copy would lack them.
  Register();
}

const PString& OpalAudioFormat::RxFramesPerPacketOption()
{
  static const PString s("Rx Frames Per Packet");
  return s;
}

const PString& OpalAudioFormat::TxFramesPerPacketOption()
{
  static const PString s("Tx Frames Per Packet");
  return s;
}

// ---------------------------------------------------------------------------

OpalMediaFormatList& OpalMediaFormatList::operator+=(const OpalMediaFormat& format)
{
  // Invalid formats and names already present are ignored, so a name occurs at most once when
  // lists are built this way.
  if (format.IsValid() && !HasFormat(format.GetName()))
    m_formats.push_back(format);
  return *this;
}

OpalMediaFormatList& OpalMediaFormatList::operator+=(const OpalMediaFormatList& formats)
{
  if (&formats == this)
    return *this;
  for (const auto& f : formats)
    *this += f;
  return *this;
}

OpalMediaFormatList& OpalMediaFormatList::operator-=(const OpalMediaFormat& format)
{
  // Removes the first match, which is enough while names are unique. A missing format changes
  // nothing.
  PINDEX i = FindFormat(format.GetName());
  if (i != P_MAX_INDEX)
    RemoveAt(i);
  return *this;
}

PINDEX OpalMediaFormatList::FindFormat(const PString& name) const
{
  for (size_t i = 0; i < m_formats.size(); ++i)
    if (OpalMediaFormat::NamesEqual(m_formats[i].GetName(), name))
      return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

bool OpalMediaFormatList::RemoveAt(PINDEX index)
{
  if (index < 0 || index >= GetSize())
    return false;
  m_formats.erase(m_formats.begin() + index);
  return true;
}

bool OpalMediaFormatList::WildcardMatch(const PString& name, const PString& pattern)
{
  std::string n = LowerKey(name), p = LowerKey(pattern);
  // A pattern without a star must equal the whole name, apart from case.
  if (p.find('*') == std::string::npos)
    return n == p;
  // Split the pattern at '*': the first piece must start the name, the last
  // must end it, the ones between must follow each other in order.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t star = p.find('*', start);
    // "a*b*c" gives "a", "b", "c", and a lone "*" gives two empty pieces, which match every name.
    // From here on there are at least two pieces.
    pieces.push_back(p.substr(start, star == std::string::npos ? std::string::npos : star - start));
    if (star == std::string::npos)
      break;
    start = star + 1;
  }
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  // Keeps the first and last piece from sharing characters: "ab*ba" must not match "aba", since 3
  // < 4.
  if (n.size() < first.size() + last.size())
    return false;
  if (n.compare(0, first.size(), first) != 0)
    return false;
  if (n.compare(n.size() - last.size(), last.size(), last) != 0)
    return false;
  size_t pos = first.size();
  size_t end = n.size() - last.size();
  // Example: "g*11*k" against "g.711-64k" starts with pos 1 and end 8. "11" is found at 3 and ends
  // at 5, within the limit, so it matches.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty())
      continue;
    // The leftmost hit is enough, because it leaves the most room for the pieces that follow.
    size_t found = n.find(pieces[i], pos);
    if (found == std::string::npos || found + pieces[i].size() > end)
      return false;
    pos = found + pieces[i].size();
  }
  return true;
}

void OpalMediaFormatList::Remove(const PStringArray& patterns)
{
  for (const PString& pattern : patterns) {
    if (pattern.IsEmpty())
      continue;
    m_formats.erase(
        std::remove_if(m_formats.begin(), m_formats.end(),
                       [&pattern](const OpalMediaFormat& f) { return WildcardMatch(f.GetName(), pattern); }),
        m_formats.end());
  }
}

void OpalMediaFormatList::Reorder(const PStringArray& patterns)
{
  std::vector<OpalMediaFormat> ordered;
  std::vector<OpalMediaFormat> rest = m_formats;
  for (const PString& pattern : patterns) {
    if (pattern.IsEmpty())
      continue;
    // Stable, so formats matching the same pattern keep their relative order. With "B*" and "A*",
    // the list A1, B1, A2, C becomes B1, A1, A2, C.
    auto split = std::stable_partition(
        rest.begin(), rest.end(), [&pattern](const OpalMediaFormat& f) { return WildcardMatch(f.GetName(), pattern); });
    ordered.insert(ordered.end(), rest.begin(), split);
    // Taken out of the rest, so a format matching several patterns is placed once, by the first of
    // them.
    rest.erase(rest.begin(), split);
  }
  // Formats that no pattern matched follow at the end; Reorder drops nothing.
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  m_formats.swap(ordered);
}

void OpalMediaFormatList::PrintOn(std::ostream& strm) const
{
  for (size_t i = 0; i < m_formats.size(); ++i) {
    if (i > 0)
      strm << ',';
    strm << m_formats[i].GetName().c_str();
  }
}

// ---------------------------------------------------------------------------

const OpalAudioFormat& GetOpalPCM16()
{
  // 16 bytes per 8 ticks is two bytes per sample. MaxPayloadType lies outside the range that
  // Register reassigns, so the format keeps it.
  static const OpalAudioFormat format(OPAL_PCM16, RTP_DataFrame::MaxPayloadType, "", 16, 8, 240, 30, 256, 8000);
  return format;
}

const OpalAudioFormat& GetOpalG711_ULAW_64K()
{
  // One byte per sample: a frame is 8 ticks, or 1 ms at 8000 Hz.
  static const OpalAudioFormat format(OPAL_G711_ULAW_64K, RTP_DataFrame::PCMU, "PCMU", 8, 8, 240, 30, 256, 8000);
  return format;
}

const OpalAudioFormat& GetOpalG711_ALAW_64K()
{
  static const OpalAudioFormat format(OPAL_G711_ALAW_64K, RTP_DataFrame::PCMA, "PCMA", 8, 8, 240, 30, 256, 8000);
  return format;
}
