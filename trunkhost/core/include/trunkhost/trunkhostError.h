// Device errors the audio back ends record, the queue that hands them to the
// command interface, and the device-list status the panel program polls.
#pragma once

#include <ptlib/object.h>
#include <ptlib/ptime.h>

#include <cstdint>
#include <deque>
#include <memory>

/// The device-list status: whether the last poll failed, whether the list
/// changed since the status was last fetched, and the list's transaction
/// number.
class TrunkhostAudioDeviceConfigStatus {
 public:
  TrunkhostAudioDeviceConfigStatus() = default;
  TrunkhostAudioDeviceConfigStatus(bool error, bool changed, int32_t transaction)
      : errorOccurred(error), statusChanged(changed), transactionNumber(transaction)
  {}
  virtual ~TrunkhostAudioDeviceConfigStatus() = default;
  TrunkhostAudioDeviceConfigStatus(const TrunkhostAudioDeviceConfigStatus&) = default;
  TrunkhostAudioDeviceConfigStatus& operator=(const TrunkhostAudioDeviceConfigStatus&) = default;

  bool errorOccurred = false;
  bool statusChanged = false;
  int32_t transactionNumber = 0;
};

/// One recorded error: who reported it, in which operation, what went wrong
/// (0 is no error), a detail of the reporter's choice, and when.
class TrunkhostError {
 public:
  virtual ~TrunkhostError() = default;
  virtual uint32_t GetSource() const = 0;
  virtual uint32_t GetArea() const = 0;
  virtual uint32_t GetCode() const = 0;
  virtual uint32_t GetDetail() const = 0;
  virtual PTime GetTime() const = 0;
  /// True when the error's code is not 0.
  virtual bool HasCode() const = 0;

  /// A new error stamped with the current time; the caller owns it.
  static TrunkhostError* Create(uint32_t source, uint32_t area, uint32_t code, uint32_t detail);
};

class TrunkhostErrorImpl : public PObject, public TrunkhostError {
  PCLASSINFO(TrunkhostErrorImpl, PObject)

 public:
  TrunkhostErrorImpl(uint32_t source, uint32_t area, uint32_t code, uint32_t detail)
      : m_source(source), m_area(area), m_code(code), m_detail(detail)
  {}
  uint32_t GetSource() const override { return m_source; }
  uint32_t GetArea() const override { return m_area; }
  uint32_t GetCode() const override { return m_code; }
  uint32_t GetDetail() const override { return m_detail; }
  PTime GetTime() const override { return m_time; }
  bool HasCode() const override { return m_code != 0; }

 private:
  uint32_t m_source;
  uint32_t m_area;
  uint32_t m_code;
  uint32_t m_detail;
  PTime m_time;
};

/// First in, first out. The queue owns what it holds: errors still queued
/// when it is destroyed go with it; an error taken out belongs to the taker.
class TrunkhostErrorQueue {
 public:
  virtual ~TrunkhostErrorQueue() = default;
  /// Appends at the tail and takes the error over (a null error is ignored).
  virtual void Enqueue(TrunkhostError* error) = 0;
  /// The oldest error, or null when empty; the caller owns it.
  virtual TrunkhostError* Dequeue() = 0;
  virtual int GetSize() const = 0;
  virtual bool IsEmpty() const = 0;

  static TrunkhostErrorQueue* Create();
};

class TrunkhostErrorQueueImpl : public TrunkhostErrorQueue, public PObject {
  PCLASSINFO(TrunkhostErrorQueueImpl, PObject)

 public:
  void Enqueue(TrunkhostError* error) override;
  TrunkhostError* Dequeue() override;
  int GetSize() const override { return int(m_errors.size()); }
  bool IsEmpty() const override { return m_errors.empty(); }

 private:
  std::deque<std::unique_ptr<TrunkhostError>> m_errors;
};
