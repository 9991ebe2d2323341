/*
 * Keeps time spans as signed 64-bit milliseconds and points in time as signed 64-bit microseconds
 * since the epoch, so that comparing, storing and setting are plain integer work. Calendar fields
 * exist only on demand: a constructor folds them into the count through mktime or timegm, and
 * Fields unfolds them again for the getters and AsString. A zone argument is either the marker
 * Local, which uses the system's zone rules, or a number of minutes east of UTC. Seconds and
 * microseconds are split by floor division, so both halves agree before the epoch too.
 */
#include <ptlib/ptime.h>

#include <chrono>
#include <cstdio>
#include <ostream>

// ---------------------------------------------------------------------------
// PTimeInterval

PTimeInterval::PTimeInterval(PInt64 millisecs, long seconds, long minutes, long hours, int days) : m_milliseconds(0)
{
  PTimeInterval::SetInterval(millisecs, seconds, minutes, hours, days);
}

void PTimeInterval::SetInterval(PInt64 millisecs, long seconds, long minutes, long hours, int days)
{
  // The casts come before the multiplications so that the sum is done in 64 bits even where long
  // has 32. For example 500 ms, 2 s and 1 min give 500 + 1000 * (2 + 60) = 62500.
  m_milliseconds =
      millisecs + 1000 * ((PInt64)seconds + 60 * ((PInt64)minutes + 60 * ((PInt64)hours + 24 * (PInt64)days)));
}

PObject::Comparison PTimeInterval::Compare(const PObject& obj) const
{
  const PTimeInterval* other = dynamic_cast<const PTimeInterval*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  if (m_milliseconds < other->m_milliseconds)
    return LessThan;
  if (m_milliseconds > other->m_milliseconds)
    return GreaterThan;
  return EqualTo;
}

void PTimeInterval::PrintOn(std::ostream& strm) const
{
  // The sign is printed apart because -500 / 1000 is 0 and would lose it: -500 comes out as
  // "-0.500".
  PInt64 ms = m_milliseconds;
  if (ms < 0) {
    strm << '-';
    ms = -ms;
  }
  char frac[8];
  std::snprintf(frac, sizeof(frac), "%03d", (int)(ms % 1000));
  strm << ms / 1000 << '.' << frac;
}

DWORD PTimeInterval::GetInterval() const
{
  // Clamps instead of wrapping: a negative span becomes 0 and one too long for 32 bits becomes
  // UINT32_MAX.
  if (m_milliseconds <= 0)
    return 0;
  if (m_milliseconds >= (PInt64)UINT32_MAX)
    return UINT32_MAX;
  return (DWORD)m_milliseconds;
}

// ---------------------------------------------------------------------------
// PTime

static PInt64 NowMicroseconds()
{
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

PTime::PTime() : m_microseconds(NowMicroseconds()) {}

PTime::PTime(time_t tsecs, PInt64 usecs) : m_microseconds((PInt64)tsecs * 1000000 + usecs) {}

PTime::PTime(int second, int minute, int hour, int day, int month, int year, int zone) : m_microseconds(0)
{
  struct tm t = {};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  // A negative value lets mktime work out from the zone rules whether daylight saving applies.
  t.tm_isdst = -1;
  time_t secs;
  if (zone == Local) {
    secs = mktime(&t);
  } else {
    // timegm reads the fields as UTC, so the minutes east are taken off: 12:00 in zone 60 is 11:00
    // UTC.
    secs = timegm(&t) - (time_t)zone * 60;
  }
  m_microseconds = (PInt64)secs * 1000000;
}

PTime PTime::FromMicroseconds(PInt64 usecs)
{
  PTime t((time_t)0);
  t.m_microseconds = usecs;
  return t;
}

void PTime::SetCurrentTime()
{
  m_microseconds = NowMicroseconds();
}

void PTime::SetTimestamp(time_t seconds, PInt64 usecs)
{
  m_microseconds = (PInt64)seconds * 1000000 + usecs;
}

PObject::Comparison PTime::Compare(const PObject& obj) const
{
  const PTime* other = dynamic_cast<const PTime*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  if (m_microseconds < other->m_microseconds)
    return LessThan;
  if (m_microseconds > other->m_microseconds)
    return GreaterThan;
  return EqualTo;
}

void PTime::PrintOn(std::ostream& strm) const
{
  strm << AsString();
}

time_t PTime::GetTimeInSeconds() const
{
  // Floor division, so times before the epoch keep a non-negative fraction.
  PInt64 s = m_microseconds / 1000000;
  // Integer division truncates toward zero, so -1 microsecond gives 0 and is moved down to second
  // -1; GetMicrosecond then reports 999999 for the same value.
  if (m_microseconds % 1000000 < 0)
    --s;
  return (time_t)s;
}

long PTime::GetMicrosecond() const
{
  PInt64 us = m_microseconds % 1000000;
  if (us < 0)
    us += 1000000;
  return (long)us;
}

bool PTime::Fields(struct tm& out, int zone) const
{
  time_t secs = GetTimeInSeconds();
  if (zone == Local)
    return localtime_r(&secs, &out) != nullptr;
  // gmtime_r knows no zones, so the offset is added first and the shifted time read as if it were
  // UTC.
  secs += (time_t)zone * 60;
  return gmtime_r(&secs, &out) != nullptr;
}

int PTime::GetSecond(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_sec;
}
int PTime::GetMinute(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_min;
}
int PTime::GetHour(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_hour;
}
int PTime::GetDay(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_mday;
}
int PTime::GetMonth(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_mon + 1;
}
int PTime::GetYear(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_year + 1900;
}
int PTime::GetDayOfWeek(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_wday;
}
int PTime::GetDayOfYear(int zone) const
{
  struct tm t = {};
  Fields(t, zone);
  return t.tm_yday;
}

int PTime::GetTimeZoneOffset() const
{
  struct tm t = {};
  Fields(t, Local);
  // tm_gmtoff is in seconds east of UTC and is the offset in force at this time, daylight saving
  // included.
  return (int)(t.tm_gmtoff / 60);
}

PString PTime::AsString(const char* format, int zone) const
{
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  struct tm t = {};
  if (format == nullptr || !Fields(t, zone))
    return PString();
  int offset = zone == Local ? (int)(t.tm_gmtoff / 60) : zone;

  std::string out;
  char buf[32];
  const char* p = format;
  // Each run of one repeated character is handled as a unit and its length n picks the width;
  // pattern letters cannot be quoted, and other characters are copied as they stand.
  while (*p != '\0') {
    char c = *p;
    size_t n = 1;
    while (p[n] == c)
      ++n;
    buf[0] = '\0';
    switch (c) {
      case 'y':
        if (n >= 3)
          std::snprintf(buf, sizeof(buf), "%04d", t.tm_year + 1900);
        else
          std::snprintf(buf, sizeof(buf), "%02d", (t.tm_year + 1900) % 100);
        break;
      case 'M':
        if (n >= 3)
          std::snprintf(buf, sizeof(buf), "%s", kMonths[t.tm_mon]);
        else
          std::snprintf(buf, sizeof(buf), n == 2 ? "%02d" : "%d", t.tm_mon + 1);
        break;
      case 'd':
        std::snprintf(buf, sizeof(buf), n >= 2 ? "%02d" : "%d", t.tm_mday);
        break;
      case 'h':
        std::snprintf(buf, sizeof(buf), n >= 2 ? "%02d" : "%d", t.tm_hour);
        break;
      case 'm':
        std::snprintf(buf, sizeof(buf), "%02d", t.tm_min);
        break;
      case 's':
        std::snprintf(buf, sizeof(buf), "%02d", t.tm_sec);
        break;
      case 'u': {
        // The six padded digits are cut, not rounded: 1234 microseconds are "001234", and "uuu"
        // gives "001".
        size_t digits = n > 6 ? 6 : n;
        std::snprintf(buf, sizeof(buf), "%06ld", GetMicrosecond());
        buf[digits] = '\0';
        break;
      }
      case 'w':
        std::snprintf(buf, sizeof(buf), "%s", kDays[t.tm_wday]);
        break;
      case 'z': {
        // Works on the absolute value so that the sign appears once: -210 gives "-0330".
        int a = offset < 0 ? -offset : offset;
        std::snprintf(buf, sizeof(buf), "%c%02d%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
        break;
      }
      default:
        out.append(p, n);
        p += n;
        continue;
    }
    out += buf;
    p += n;
  }
  return PString(out);
}
