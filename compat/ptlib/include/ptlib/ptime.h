// Time values in the PTLib shape.
//
// PTimeInterval is a signed 64-bit count of milliseconds. PTime is a point in
// wall-clock time with microsecond precision (microseconds since 1970-01-01
// UTC); its calendar fields are read in local time unless a zone is given.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <ctime>
#include <string>

class PTimeInterval : public PObject {
  PCLASSINFO(PTimeInterval, PObject);

 public:
  // The parts add up: PTimeInterval(500, 2) is 2.5 seconds.
  PTimeInterval(PInt64 millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);
  PTimeInterval(const PTimeInterval&) = default;
  PTimeInterval& operator=(const PTimeInterval&) = default;

  static PTimeInterval FromMicroSeconds(PInt64 usecs) { return PTimeInterval(usecs / 1000); }

  Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;  // seconds with three decimals, "2.500"
  PObject* Clone() const override { return new PTimeInterval(*this); }

  PInt64 GetMilliSeconds() const { return m_milliseconds; }
  PInt64 GetMicroSeconds() const { return m_milliseconds * 1000; }
  long GetSeconds() const { return (long)(m_milliseconds / 1000); }
  long GetMinutes() const { return (long)(m_milliseconds / 60000); }
  int GetHours() const { return (int)(m_milliseconds / 3600000); }
  int GetDays() const { return (int)(m_milliseconds / 86400000); }
  // Milliseconds as an unsigned 32-bit value: negative gives 0, too large gives 0xFFFFFFFF.
  DWORD GetInterval() const;
  bool IsZero() const { return m_milliseconds == 0; }

  virtual void SetInterval(PInt64 millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);

  PTimeInterval operator-() const { return PTimeInterval(-m_milliseconds); }
  PTimeInterval operator+(const PTimeInterval& t) const { return PTimeInterval(m_milliseconds + t.m_milliseconds); }
  PTimeInterval operator-(const PTimeInterval& t) const { return PTimeInterval(m_milliseconds - t.m_milliseconds); }
  PTimeInterval operator*(int f) const { return PTimeInterval(m_milliseconds * f); }
  PTimeInterval operator/(int f) const { return PTimeInterval(f != 0 ? m_milliseconds / f : 0); }
  PTimeInterval& operator+=(const PTimeInterval& t)
  {
    m_milliseconds += t.m_milliseconds;
    return *this;
  }
  PTimeInterval& operator-=(const PTimeInterval& t)
  {
    m_milliseconds -= t.m_milliseconds;
    return *this;
  }
  PTimeInterval& operator*=(int f)
  {
    m_milliseconds *= f;
    return *this;
  }
  PTimeInterval& operator/=(int f)
  {
    m_milliseconds = f != 0 ? m_milliseconds / f : 0;
    return *this;
  }

  bool operator==(const PTimeInterval& t) const { return m_milliseconds == t.m_milliseconds; }
  bool operator!=(const PTimeInterval& t) const { return m_milliseconds != t.m_milliseconds; }
  bool operator<(const PTimeInterval& t) const { return m_milliseconds < t.m_milliseconds; }
  bool operator>(const PTimeInterval& t) const { return m_milliseconds > t.m_milliseconds; }
  bool operator<=(const PTimeInterval& t) const { return m_milliseconds <= t.m_milliseconds; }
  bool operator>=(const PTimeInterval& t) const { return m_milliseconds >= t.m_milliseconds; }
  // Comparisons with a plain number of milliseconds.
  bool operator==(long ms) const { return m_milliseconds == ms; }
  bool operator!=(long ms) const { return m_milliseconds != ms; }
  bool operator<(long ms) const { return m_milliseconds < ms; }
  bool operator>(long ms) const { return m_milliseconds > ms; }
  bool operator<=(long ms) const { return m_milliseconds <= ms; }
  bool operator>=(long ms) const { return m_milliseconds >= ms; }

 protected:
  PInt64 m_milliseconds;
};

class PTime : public PObject {
  PCLASSINFO(PTime, PObject);

 public:
  enum TimeZone { UTC = 0, GMT = 0, Local = 9999 };
  enum Weekdays { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };
  enum Months { January = 1, February, March, April, May, June, July, August, September, October, November, December };

  // The current time.
  PTime();
  // Seconds (and microseconds, which may exceed a second) since 1970-01-01 UTC.
  explicit PTime(time_t tsecs, PInt64 usecs = 0);
  // Calendar fields (month 1-12, full year). zone is Local, or minutes east of UTC.
  PTime(int second, int minute, int hour, int day, int month, int year, int zone = Local);
  PTime(const PTime&) = default;
  PTime& operator=(const PTime&) = default;

  Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;  // AsString() with the default format
  PObject* Clone() const override { return new PTime(*this); }
  PINDEX HashFunction() const override { return (PINDEX)(GetTimeInSeconds() % 127); }

  // Sets the value to the current time.
  void SetCurrentTime();
  void SetTimestamp(time_t seconds, PInt64 usecs = 0);

  bool IsValid() const { return m_microseconds > 0; }
  PInt64 GetTimestamp() const { return m_microseconds; }  // microseconds since the epoch
  time_t GetTimeInSeconds() const;
  long GetMicrosecond() const;  // 0..999999 within the second
  int GetSecond(int zone = Local) const;
  int GetMinute(int zone = Local) const;
  int GetHour(int zone = Local) const;
  int GetDay(int zone = Local) const;  // 1..31
  int GetMonth(int zone = Local) const;  // 1..12
  int GetYear(int zone = Local) const;  // e.g. 2026
  int GetDayOfWeek(int zone = Local) const;  // 0 = Sunday
  int GetDayOfYear(int zone = Local) const;  // 0..365
  // Minutes east of UTC of the local zone at this time.
  int GetTimeZoneOffset() const;

  // Letters stand for fields: yyyy yy (year), MMM (month name) MM M (month),
  // dd d (day), hh h (hour 0-23), mm (minute), ss (second), u..uuuuuu
  // (fraction of the second to as many digits), www (weekday name),
  // z (zone as +hhmm). Anything else is copied.
  PString AsString(const char* format = "yyyy/MM/dd hh:mm:ss", int zone = Local) const;

  PTime operator+(const PTimeInterval& t) const { return FromMicroseconds(m_microseconds + t.GetMicroSeconds()); }
  PTime operator-(const PTimeInterval& t) const { return FromMicroseconds(m_microseconds - t.GetMicroSeconds()); }
  PTime& operator+=(const PTimeInterval& t)
  {
    m_microseconds += t.GetMicroSeconds();
    return *this;
  }
  PTime& operator-=(const PTimeInterval& t)
  {
    m_microseconds -= t.GetMicroSeconds();
    return *this;
  }
  // Difference in whole milliseconds (rounded towards zero).
  PTimeInterval operator-(const PTime& t) const { return PTimeInterval((m_microseconds - t.m_microseconds) / 1000); }

  bool operator==(const PTime& t) const { return m_microseconds == t.m_microseconds; }
  bool operator!=(const PTime& t) const { return m_microseconds != t.m_microseconds; }
  bool operator<(const PTime& t) const { return m_microseconds < t.m_microseconds; }
  bool operator>(const PTime& t) const { return m_microseconds > t.m_microseconds; }
  bool operator<=(const PTime& t) const { return m_microseconds <= t.m_microseconds; }
  bool operator>=(const PTime& t) const { return m_microseconds >= t.m_microseconds; }

  static PTime FromMicroseconds(PInt64 usecs);

 private:
  bool Fields(struct tm& out, int zone) const;

  PInt64 m_microseconds;  // since 1970-01-01 00:00:00 UTC
};
