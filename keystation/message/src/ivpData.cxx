#include <message/ivpData.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <new>

namespace {
// Free-list sizes last written to the log by GetBuffer and FreeBuffer.
PINDEX lastLoggedGetSize = 0;
PINDEX lastLoggedFreeSize = 0;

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

bool IVPData::SetSize(PINDEX newSize)
{
  if (newSize < 0 || newSize > Capacity)
    return false;
  m_length = newSize;
  return true;
}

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
  if (n < 0 || m_headerSize < 0 || n > Capacity - m_headerSize)
    return false;
  m_length = m_headerSize + n;
  return true;
}

BYTE& IVPData::operator[](PINDEX index)
{
  if (!PAssert(index >= 0 && index < Capacity, PInvalidArrayIndex)) {
    static thread_local BYTE scratch;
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
  m_dataBuffers.DisallowDeleteObjects();
  for (PINDEX i = 0; i < PoolSize; ++i) {
    m_dataBuffers.Enqueue(NewBuffer());
    ++m_buffersMade;
  }
}

IVPDataBufferManager::~IVPDataBufferManager()
{
  PWaitAndSignal lock(m_mutex);
  FCLOG(2, "~IVPDataBufferManager()");
  m_dataBuffers.AllowDeleteObjects();
  m_dataBuffers.RemoveAll();
}

IVPData* IVPDataBufferManager::GetBuffer()
{
  PWaitAndSignal lock(m_mutex);
  const PINDEX size = m_dataBuffers.GetSize();
  if (size > PoolSize && size != lastLoggedGetSize) {
    FCLOG(2, "IVPDataBufferManager::GetBuffer(): dataBuffers.GetSize() = " << size);
    lastLoggedGetSize = size;
  }
  if (size > 0)
    return m_dataBuffers.Dequeue();
  IVPData* buffer = NewBuffer();
  ++m_buffersMade;
  FCLOG(4, "DataBuffers was empty; total dataBuffers reached " << m_buffersMade);
  return buffer;
}

void IVPDataBufferManager::FreeBuffer(IVPData* buffer)
{
  if (buffer == nullptr) {
    FCLOG(2, "IVPDataBufferManager::FreeBuffer(): data was NULL!");
    return;
  }
  PWaitAndSignal lock(m_mutex);
  const PINDEX size = m_dataBuffers.GetSize();
  if (size > PoolSize && size != lastLoggedFreeSize) {
    FCLOG(2, "IVPDataBufferManager::FreeBuffer(1): dataBuffers.GetSize() = " << size);
    lastLoggedFreeSize = size;
  }
  while (m_dataBuffers.GetSize() > PoolSize) {
    delete m_dataBuffers.Dequeue();
    --m_buffersMade;
    FCLOG(4, "Too many DataBuffers free, reducing size to 500");
  }
  m_dataBuffers.Enqueue(buffer);
}

uint32_t IVPDataBufferManager::GetBuffersMade() const
{
  PWaitAndSignal lock(m_mutex);
  return m_buffersMade;
}

PINDEX IVPDataBufferManager::GetFreeCount() const
{
  PWaitAndSignal lock(m_mutex);
  return m_dataBuffers.GetSize();
}
