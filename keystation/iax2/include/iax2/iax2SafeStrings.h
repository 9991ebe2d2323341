// Guarded containers that processor threads share with the threads feeding
// them: a text, a list of texts and a first-in first-out list of byte arrays,
// each under its own mutex, held for the whole of every operation.
#pragma once

#include <ptlib/array.h>
#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

class SafeString : public PObject {
  PCLASSINFO(SafeString, PObject);

 public:
  SafeString() = default;
  explicit SafeString(const PString& text) : internal(text) {}

  void SetValue(const PString& text);
  PString GetValue() const;
  void Append(const PString& text);
  bool IsEmpty() const;
  /// Copy of the text, then emptied, in one locked step.
  PString GetAndDelete();
  void PrintOn(std::ostream& strm) const override;

 protected:
  mutable PMutex mutex;
  PString internal;
};

class SafeStrings : public PObject {
  PCLASSINFO(SafeStrings, PObject);

 public:
  void AppendString(const PString& text);
  bool IsEmpty() const;
  /// The first text (empty when none); the whole list is emptied.
  PString GetFirstDeleteAll();
  /// Moves every text, in order, to the end of res and empties the list.
  void GetAllDeleteAll(PStringArray& res);

 protected:
  mutable PMutex mutex;
  PStringArray internal;
};

class IAX2SoundList : public PList<PBYTEArray> {
  PCLASSINFO(IAX2SoundList, PList<PBYTEArray>);

 public:
  IAX2SoundList() { AllowDeleteObjects(); }
  ~IAX2SoundList() override;
  /// Inserts at the head; the list takes ownership.
  void AddNewEntry(PBYTEArray* newEntry);
  /// Removes and returns the oldest entry (the tail), or null.
  PBYTEArray* GetLastEntry();

 protected:
  PMutex mutex;
};
