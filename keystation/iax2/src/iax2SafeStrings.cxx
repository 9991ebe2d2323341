/*
 * Text and sound holders shared between threads, each guarding its content with its own mutex.
 * Taking and clearing happen under one lock, so two threads cannot take the same text.
 */
#include <iax2/iax2SafeStrings.h>

void SafeString::SetValue(const PString& text)
{
  PWaitAndSignal lock(mutex);
  internal = text;
}

PString SafeString::GetValue() const
{
  PWaitAndSignal lock(mutex);
  return internal;
}

void SafeString::Append(const PString& text)
{
  PWaitAndSignal lock(mutex);
  internal += text;
}

bool SafeString::IsEmpty() const
{
  PWaitAndSignal lock(mutex);
  return internal.IsEmpty();
}

PString SafeString::GetAndDelete()
{
  PWaitAndSignal lock(mutex);
  PString result = internal;
  internal = PString();
  return result;
}

void SafeString::PrintOn(std::ostream& strm) const
{
  PWaitAndSignal lock(mutex);
  strm << internal;
}

void SafeStrings::AppendString(const PString& text)
{
  PWaitAndSignal lock(mutex);
  internal.AppendString(text);
}

bool SafeStrings::IsEmpty() const
{
  PWaitAndSignal lock(mutex);
  return internal.GetSize() == 0;
}

PString SafeStrings::GetFirstDeleteAll()
{
  PWaitAndSignal lock(mutex);
  PString result;
  if (internal.GetSize() > 0)
    result = internal[0];
  // The whole list is dropped, including strings after the first that were not returned.
  internal = PStringArray();
  return result;
}

void SafeStrings::GetAllDeleteAll(PStringArray& res)
{
  PWaitAndSignal lock(mutex);
  for (PINDEX i = 0; i < internal.GetSize(); ++i)
    res.AppendString(internal[i]);
  internal = PStringArray();
}

IAX2SoundList::~IAX2SoundList()
{
  PWaitAndSignal lock(mutex);
  // Deletion must be on here so that RemoveAll frees the entries still queued.
  AllowDeleteObjects();
  RemoveAll();
}

void IAX2SoundList::AddNewEntry(PBYTEArray* newEntry)
{
  if (newEntry == nullptr)
    return;
  PWaitAndSignal lock(mutex);
  // New entries go in at index 0 and GetLastEntry takes from the end, so the oldest sound leaves
  // first.
  InsertAt(0, newEntry);
}

PBYTEArray* IAX2SoundList::GetLastEntry()
{
  PWaitAndSignal lock(mutex);
  if (GetSize() == 0)
    return nullptr;
  // With deletion on, RemoveAt would destroy the entry; switching it off hands the array to the
  // caller, who must delete it.
  DisallowDeleteObjects();
  PBYTEArray* entry = RemoveAt(GetSize() - 1);
  AllowDeleteObjects();
  return entry;
}
