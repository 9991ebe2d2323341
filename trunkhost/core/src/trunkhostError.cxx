/*
 * Creates error records and passes them, oldest first, through a queue that owns them from Enqueue
 * to Dequeue.
 */
#include <trunkhost/trunkhostError.h>

TrunkhostError* TrunkhostError::Create(uint32_t source, uint32_t area, uint32_t code, uint32_t detail)
{
  return new TrunkhostErrorImpl(source, area, code, detail);
}

TrunkhostErrorQueue* TrunkhostErrorQueue::Create()
{
  return new TrunkhostErrorQueueImpl();
}

void TrunkhostErrorQueueImpl::Enqueue(TrunkhostError* error)
{
  if (error != nullptr)
    m_errors.emplace_back(error);
}

TrunkhostError* TrunkhostErrorQueueImpl::Dequeue()
{
  if (m_errors.empty())
    return nullptr;
  // The caller now owns the record; pop_front drops only the emptied pointer.
  TrunkhostError* oldest = m_errors.front().release();
  m_errors.pop_front();
  return oldest;
}
