// Pooled frame buffers of the IAX2 stack.
//
// IVPData is a byte array with a fixed storage of 1500 bytes, allocated once,
// and a separate length in use: GetSize/SetSize report and record that length
// without touching the storage. IVPDataBufferManager is the process-wide pool
// that lends them out, so the per-packet path allocates nothing.
#pragma once

#include <message/frameWire.h>

#include <ptlib/array.h>
#include <ptlib/lists.h>
#include <ptlib/mutex.h>

#include <array>
#include <atomic>
#include <cstdint>

class IVPData : public PBYTEArray {
  PCLASSINFO(IVPData, PBYTEArray);

 public:
  static constexpr PINDEX Capacity = PINDEX(framewire::kMaxDatagram);
  /// Largest full frame (14-byte header and body) before encryption whose
  /// encrypted form still fits a buffer: padding adds up to 16 bytes and the
  /// encrypted form up to 8 more.
  static constexpr PINDEX MaxPlainFullFrameSize = PINDEX(framewire::kMaxPlainFullFrame);
  static constexpr PINDEX FullFrameHeaderSize = PINDEX(framewire::kFullHeaderSize);
  /// Largest panel-data payload one full frame carries (1462 bytes). Both
  /// programs' data frames pad and encrypt the same way.
  static constexpr PINDEX MaxDataPayloadSize = PINDEX(framewire::kMaxDataPayload);

  IVPData();

  /// The length in use.
  PINDEX GetSize() const override { return m_length; }
  /// Records the length in use; a length outside 0..1500 is refused
  /// (false) and the length stays as it was.
  bool SetSize(PINDEX newSize) override;

  PINDEX GetHeaderSize() const { return m_headerSize; }
  void SetHeaderSize(PINDEX size) { m_headerSize = size; }

  /// First byte after the header (null when the header size lies outside the storage).
  BYTE* GetDataPointerAfterHeader();
  /// Bytes in use after the header (0 when the header is longer than the length).
  PINDEX GetSizeAfterHeader() const;
  /// Length in use := header size + n; false when that exceeds the capacity.
  bool SetSizeAfterHeader(PINDEX n);

  /// The storage when it holds at least minSize bytes, else null (the
  /// storage never grows).
  BYTE* GetPointer(PINDEX minSize = 1) { return minSize <= Capacity ? m_data.data() : nullptr; }

  /// The 1500-byte storage, whatever the length in use.
  BYTE* GetStorage() { return m_data.data(); }
  const BYTE* GetStorage() const { return m_data.data(); }

  /// Element access confined to the storage: an index outside it refers to
  /// a scratch byte (and logs an assertion) instead of memory out of range.
  BYTE& operator[](PINDEX index);
  BYTE operator[](PINDEX index) const;

 private:
  PINDEX m_length = 0;
  PINDEX m_headerSize = 0;
};

class IVPDataBufferManager : public PObject {
  PCLASSINFO(IVPDataBufferManager, PObject);

 public:
  static constexpr PINDEX PoolSize = 500;

  static IVPDataBufferManager& Instance();

  /// A buffer for the caller's exclusive use; never null.
  IVPData* GetBuffer();
  /// Takes a buffer back; null is logged and ignored.
  void FreeBuffer(IVPData* buffer);

  /// Buffers made and not yet deleted (free or lent out).
  uint32_t GetBuffersMade() const;
  /// Buffers on the free list.
  PINDEX GetFreeCount() const;

  ~IVPDataBufferManager() override;

 private:
  IVPDataBufferManager();
  IVPDataBufferManager(const IVPDataBufferManager&) = delete;
  IVPDataBufferManager& operator=(const IVPDataBufferManager&) = delete;

  // The free buffers as a ring, oldest first, taken from the head and
  // returned at the tail without a lock: every frame sent or received
  // takes and returns a buffer, on hundreds of media threads at once, and
  // a lock shared by all of them makes each one wait for the others in the
  // kernel. A place of the ring holds a buffer once its turn number says
  // so: a taker or returner claims a place by moving the head or the tail
  // on by one (compare-and-swap), then hands the place on with its turn
  // number. FreeBuffer trims the list to PoolSize before it adds one. The
  // ring has four times the room the trimmed list needs; a return that
  // meets a place whose taker of a lap earlier has not yet handed it on
  // waits for that taker. A buffer that finds the ring really full is
  // deleted.
  static constexpr size_t RingSize = 2048;
  static_assert(RingSize > static_cast<size_t>(PoolSize) && (RingSize & (RingSize - 1)) == 0);
  struct Place {
    std::atomic<size_t> turn{0};
    IVPData* buffer = nullptr;
  };
  // Takes the head; with keep > 0 only while more than keep are free.
  bool Dequeue(IVPData*& buffer, size_t keep = 0);
  bool Enqueue(IVPData* buffer);
  size_t FreeNow() const;

  std::array<Place, RingSize> m_ring;
  alignas(64) std::atomic<size_t> m_head{0};
  alignas(64) std::atomic<size_t> m_tail{0};
  alignas(64) std::atomic<uint32_t> m_buffersMade{0};
};
