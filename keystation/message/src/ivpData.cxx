/*
 * Implements a fixed-capacity byte buffer and the process-wide pool that recycles such buffers. A
 * buffer's length and header size are only numbers over storage that stays in place. The pool
 * keeps free buffers in a ring, oldest first: GetBuffer takes from the head or makes a new one,
 * and FreeBuffer appends at the tail. One mutex guards the ring and its counters, while logging
 * and deleting happen after it is released.
 */
#include <message/ivpData.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <new>

namespace {
// Free-list sizes last written to the log by GetBuffer and FreeBuffer
// (read and written under the pool's lock).
size_t lastLoggedGetSize = 0;
// Kept apart from the size above so that either path logs a given size once and not on every call.
size_t lastLoggedFreeSize = 0;

IVPData* NewBuffer()
{
  IVPData* buffer = new (std::nothrow) IVPData();
  if (buffer == nullptr)
    throw FCNullPointerReference("../src/message/ivpData", __LINE__);
  return buffer;
}
}  // namespace

namespace {
const BYTE zeroStorage[IVPData::Capacity] = {};
}

IVPData::IVPData() : PBYTEArray(zeroStorage, Capacity)  // the storage, allocated once
{}

// Only the length changes; growing it again uncovers whatever bytes were there before.
bool IVPData::SetSize(PINDEX newSize)
{
  if (newSize < 0 || newSize > Capacity)
    return false;
  m_length = newSize;
  return true;
}

// With a header size equal to Capacity the result points one past the end and must not be read.
BYTE* IVPData::GetDataPointerAfterHeader()
{
  if (m_headerSize < 0 || m_headerSize > Capacity)
    return nullptr;
  return m_data.data() + m_headerSize;
}

PINDEX IVPData::GetSizeAfterHeader() const
{
  return m_length > m_headerSize ? m_length - m_headerSize : 0;
}

bool IVPData::SetSizeAfterHeader(PINDEX n)
{
  // Subtracting from Capacity avoids overflow in the sum. A header size beyond Capacity makes the
  // difference negative, so every n is refused.
  if (n < 0 || m_headerSize < 0 || n > Capacity - m_headerSize)
    return false;
  m_length = m_headerSize + n;
  return true;
}

BYTE& IVPData::operator[](PINDEX index)
{
  if (!PAssert(index >= 0 && index < Capacity, PInvalidArrayIndex)) {
    static thread_local BYTE scratch;
    // Cleared each time, so a stray write is not seen by the next bad access.
    scratch = 0;
    return scratch;
  }
  return m_data[static_cast<size_t>(index)];
}

BYTE IVPData::operator[](PINDEX index) const
{
  return index >= 0 && index < Capacity ? m_data[static_cast<size_t>(index)] : 0;
}

IVPDataBufferManager& IVPDataBufferManager::Instance()
{
  // Made on first use (thread-safe) and never destroyed while the program runs.
  static IVPDataBufferManager* instance = new IVPDataBufferManager();
  return *instance;
}

IVPDataBufferManager::IVPDataBufferManager()
{
  PWaitAndSignal lock(m_mutex);
  for (PINDEX i = 0; i < PoolSize; ++i) {
    Enqueue(NewBuffer());
    ++m_buffersMade;
  }
}

IVPDataBufferManager::~IVPDataBufferManager()
{
  PWaitAndSignal lock(m_mutex);
  FCLOG(2, "~IVPDataBufferManager()");
  while (m_freeCount > 0)
    delete Dequeue();
}

// The caller holds the lock and has checked that a buffer is free.
IVPData* IVPDataBufferManager::Dequeue()
{
  IVPData* buffer = m_free[m_head];
  m_free[m_head] = nullptr;
  m_head = (m_head + 1) % RingSize;
  --m_freeCount;
  return buffer;
}

void IVPDataBufferManager::Enqueue(IVPData* buffer)
{
  // With head 3, two free buffers and a ring of five, the next slot is (3 + 2) % 5 = 0.
  m_free[(m_head + m_freeCount) % RingSize] = buffer;
  ++m_freeCount;
}

// A recycled buffer keeps the length and bytes of its last use.
IVPData* IVPDataBufferManager::GetBuffer()
{
  IVPData* taken = nullptr;
  size_t sizeToLog = 0;
  {
    PWaitAndSignal lock(m_mutex);
    if (m_freeCount > static_cast<size_t>(PoolSize) && m_freeCount != lastLoggedGetSize)
      sizeToLog = lastLoggedGetSize = m_freeCount;
    if (m_freeCount > 0)
      taken = Dequeue();
  }
  if (sizeToLog != 0)
    FCLOG(2, "IVPDataBufferManager::GetBuffer(): dataBuffers.GetSize() = " << sizeToLog);
  if (taken != nullptr)
    return taken;
  // The pool ran dry: a new buffer, made outside the lock.
  IVPData* buffer = NewBuffer();
  uint32_t made = 0;
  {
    PWaitAndSignal lock(m_mutex);
    made = ++m_buffersMade;
  }
  FCLOG(4, "DataBuffers was empty; total dataBuffers reached " << made);
  return buffer;
}

void IVPDataBufferManager::FreeBuffer(IVPData* buffer)
{
  if (buffer == nullptr) {
    FCLOG(2, "IVPDataBufferManager::FreeBuffer(): data was NULL!");
    return;
  }
  IVPData* surplus = nullptr;
  size_t sizeToLog = 0;
  {
    PWaitAndSignal lock(m_mutex);
    // Beyond PoolSize free buffers the one returned longest ago goes.
    if (m_freeCount > static_cast<size_t>(PoolSize)) {
      if (m_freeCount != lastLoggedFreeSize)
        sizeToLog = lastLoggedFreeSize = m_freeCount;
      surplus = Dequeue();
      // Counts buffers in existence, so a deleted one is taken off.
      --m_buffersMade;
    }
    Enqueue(buffer);
  }
  if (surplus == nullptr)
    return;
  if (sizeToLog != 0)
    FCLOG(2, "IVPDataBufferManager::FreeBuffer(1): dataBuffers.GetSize() = " << sizeToLog);
  delete surplus;
  FCLOG(4, "Too many DataBuffers free, reducing size to 500");
}

uint32_t IVPDataBufferManager::GetBuffersMade() const
{
  PWaitAndSignal lock(m_mutex);
  return m_buffersMade;
}

PINDEX IVPDataBufferManager::GetFreeCount() const
{
  PWaitAndSignal lock(m_mutex);
  return static_cast<PINDEX>(m_freeCount);
}
