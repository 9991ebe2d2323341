// The frame buffer pool and its buffers; the byte reader and writer.
#include <message/ivpData.h>
#include <message/wireBytes.h>

#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(IvpData, LengthInUseIsSeparateFromTheStorage)
{
  IVPData data;
  EXPECT_EQ(data.GetSize(), 0);
  EXPECT_TRUE(data.SetSize(200));
  EXPECT_EQ(data.GetSize(), 200);
  EXPECT_FALSE(data.SetSize(1501));
  EXPECT_FALSE(data.SetSize(-1));
  EXPECT_EQ(data.GetSize(), 200);
  EXPECT_TRUE(data.SetSize(1500));
  data.SetHeaderSize(14);
  EXPECT_EQ(data.GetSizeAfterHeader(), 1486);
  EXPECT_TRUE(data.SetSizeAfterHeader(10));
  EXPECT_EQ(data.GetSize(), 24);
  EXPECT_FALSE(data.SetSizeAfterHeader(1487));
  EXPECT_EQ(data.GetDataPointerAfterHeader(), data.GetStorage() + 14);
  data[1499] = 7;
  EXPECT_EQ(data.GetStorage()[1499], 7);
  data[1500] = 9;  // outside the storage: a scratch byte, nothing overwritten
  EXPECT_EQ(static_cast<const IVPData&>(data)[1500], 0);
  EXPECT_EQ(data.GetPointer(1500), data.GetStorage());
  EXPECT_EQ(data.GetPointer(1501), nullptr);
}

TEST(IvpDataBufferManager, PoolMakesAndTrimsBuffers)
{
  IVPDataBufferManager& pool = IVPDataBufferManager::Instance();
  EXPECT_EQ(pool.GetBuffersMade(), 500u);
  EXPECT_EQ(pool.GetFreeCount(), 500);

  IVPData* first = pool.GetBuffer();
  first->SetSize(200);
  pool.FreeBuffer(first);
  // the buffer returned longest ago is reused first; its length is what the last user left
  std::vector<IVPData*> taken;
  for (int i = 0; i < 500; ++i)
    taken.push_back(pool.GetBuffer());
  EXPECT_EQ(taken.back(), first);
  EXPECT_EQ(taken.back()->GetSize(), 200);
  EXPECT_EQ(pool.GetBuffersMade(), 500u);
  taken.push_back(pool.GetBuffer());  // the 501st without a return makes a new one
  taken.push_back(pool.GetBuffer());
  EXPECT_EQ(pool.GetBuffersMade(), 502u);

  for (IVPData* b : taken)
    pool.FreeBuffer(b);
  EXPECT_EQ(pool.GetFreeCount(), 501);
  EXPECT_EQ(pool.GetBuffersMade(), 501u);
  pool.FreeBuffer(nullptr);
  EXPECT_EQ(pool.GetFreeCount(), 501);
}

TEST(IvpDataBufferManager, BuffersComeBackInTheOrderReturnedLapAfterLap)
{
  IVPDataBufferManager& pool = IVPDataBufferManager::Instance();
  std::vector<IVPData*> order;
  const PINDEX free = pool.GetFreeCount();
  for (PINDEX i = 0; i < free; ++i)
    order.push_back(pool.GetBuffer());
  const uint32_t made = pool.GetBuffersMade();
  for (IVPData* b : order)
    pool.FreeBuffer(b);
  // each take and return moves one place round the free list: three laps
  for (size_t i = 0; i < 3 * order.size() + 7; ++i) {
    IVPData* b = pool.GetBuffer();
    ASSERT_EQ(b, order[i % order.size()]) << i;
    pool.FreeBuffer(b);
  }
  // two out at once, returned in the other order
  IVPData* x = pool.GetBuffer();
  IVPData* y = pool.GetBuffer();
  pool.FreeBuffer(y);
  pool.FreeBuffer(x);
  for (size_t i = 2; i < order.size(); ++i)
    pool.FreeBuffer(pool.GetBuffer());
  EXPECT_EQ(pool.GetBuffer(), y);
  EXPECT_EQ(pool.GetBuffer(), x);
  pool.FreeBuffer(x);
  pool.FreeBuffer(y);
  EXPECT_EQ(pool.GetFreeCount(), free);
  EXPECT_EQ(pool.GetBuffersMade(), made);
}

TEST(IvpDataBufferManager, ManyThreadsTakeAndReturn)
{
  IVPDataBufferManager& pool = IVPDataBufferManager::Instance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        IVPData* b = pool.GetBuffer();
        b->SetSize(i % 1500);
        b->GetStorage()[0] = BYTE(i);
        pool.FreeBuffer(b);
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_GE(pool.GetFreeCount(), 500);
  EXPECT_EQ(static_cast<uint32_t>(pool.GetFreeCount()), pool.GetBuffersMade());
}

// Buffers taken on some threads and returned on others, several held at a
// time: no buffer is ever lent to two holders at once, and every one comes
// back.
TEST(IvpDataBufferManager, BuffersReturnedOnOtherThreadsAreLentToOneHolderAtATime)
{
  IVPDataBufferManager& pool = IVPDataBufferManager::Instance();
  TsaMutex handOffMutex;
  std::vector<IVPData*> handOff;
  std::atomic<int> doubleLent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::vector<IVPData*> held;
      for (int i = 0; i < 3000; ++i) {
        IVPData* b = pool.GetBuffer();
        // The holder's mark stays as long as it holds the buffer.
        const BYTE mark = BYTE(t + 1);
        b->GetStorage()[0] = mark;
        held.push_back(b);
        if (held.size() == 4) {
          for (IVPData* h : held)
            if (h->GetStorage()[0] != mark)
              ++doubleLent;
          TsaLockGuard lock(handOffMutex);
          handOff.insert(handOff.end(), held.begin(), held.end());
          held.clear();
        }
        std::vector<IVPData*> toReturn;
        {
          TsaLockGuard lock(handOffMutex);
          if (handOff.size() >= 16) {
            toReturn.assign(handOff.end() - 8, handOff.end());
            handOff.resize(handOff.size() - 8);
          }
        }
        for (IVPData* r : toReturn)
          pool.FreeBuffer(r);
      }
      for (IVPData* h : held)
        pool.FreeBuffer(h);
    });
  for (auto& t : threads)
    t.join();
  for (IVPData* b : handOff)
    pool.FreeBuffer(b);
  EXPECT_EQ(doubleLent.load(), 0);
  EXPECT_GE(pool.GetFreeCount(), 500);
  EXPECT_EQ(static_cast<uint32_t>(pool.GetFreeCount()), pool.GetBuffersMade());
}

TEST(WireBytes, WriterNeverPassesItsCapacity)
{
  uint8_t buf[6] = {};
  WireWriter w(buf, 5);
  EXPECT_TRUE(w.WriteU32(0xA1B2C3D4));
  EXPECT_FALSE(w.WriteU16(0x1122));
  EXPECT_FALSE(w.WriteU8(0x33));  // sticky
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf[5], 0);
  WireWriter le(buf, 6);
  EXPECT_TRUE(le.WriteU16LE(0x3E80));
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 0x3E);
  WireWriter past(buf, 4, 5);
  EXPECT_FALSE(past.ok());
  WireReader r(buf, 2);
  uint16_t v = 0;
  EXPECT_TRUE(r.ReadU16LE(v));
  EXPECT_EQ(v, 0x3E80);
}
