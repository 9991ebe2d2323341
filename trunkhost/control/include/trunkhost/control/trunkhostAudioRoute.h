// Audio routes of a connection and the ordered lists that hold them.
//
// A route names one port of one audio device and a direction; its level is
// 100 to attach the connection to the port and 0 to detach it. A list either
// deletes the routes it lets go of (the state of a new list) or hands them
// over to whoever removes them; the state covers removal and the list's own
// destruction. Neither type carries a lock: a task guards its lists with its
// route lock, and a copied list belongs to one thread.
#pragma once

#include <ptlib/object.h>

#include <cstdint>
#include <memory>
#include <vector>

class TrunkhostAudioRoute {
 public:
  virtual ~TrunkhostAudioRoute() = default;

  /// A new route; the caller owns it.
  static TrunkhostAudioRoute* Create(int32_t transactNbr, int32_t devIdx, int32_t portIdx, bool isPlayback,
                                     int32_t level);
  /// A copy of all five fields; the caller owns it.
  static TrunkhostAudioRoute* Create(const TrunkhostAudioRoute& other);

  int32_t transactNbr = 0;  ///< device-list transaction the route was asked under
  int32_t devIdx = 0;
  int32_t portIdx = 0;
  bool isPlayback = false;  ///< true: plays out of the port; false: captures it
  int32_t level = 0;  ///< 100 attach, 0 detach
};

class TrunkhostAudioRouteImpl : public PObject, public TrunkhostAudioRoute {
  PCLASSINFO(TrunkhostAudioRouteImpl, PObject)

 public:
  TrunkhostAudioRouteImpl(int32_t transact, int32_t device, int32_t port, bool playback, int32_t lvl)
  {
    transactNbr = transact;
    devIdx = device;
    portIdx = port;
    isPlayback = playback;
    level = lvl;
  }
};

class TrunkhostAudioRouteList {
 public:
  /// Destroys the list and, while deletion is allowed, its routes.
  virtual ~TrunkhostAudioRouteList() = default;
  virtual void AllowDeleteObjects() = 0;
  virtual void DisallowDeleteObjects() = 0;
  virtual bool IsEmpty() const = 0;
  virtual int GetSize() const = 0;
  /// Appends and takes the route over (a null route is ignored).
  virtual void Append(TrunkhostAudioRoute* route) = 0;
  /// Removes the route at index (0 first). While deletion is disallowed the
  /// removed route is returned and belongs to the caller; while it is allowed
  /// the route is deleted and null returned. Null for an index out of range.
  virtual TrunkhostAudioRoute* RemoveAt(int index) = 0;
  /// The route at index, still the list's, or null when out of range.
  virtual TrunkhostAudioRoute* GetAt(int index) const = 0;

  /// An empty list in the deleting state; the caller owns it.
  static TrunkhostAudioRouteList* Create();
};

class TrunkhostAudioRouteListImpl : public TrunkhostAudioRouteList {
 public:
  TrunkhostAudioRouteListImpl() = default;
  ~TrunkhostAudioRouteListImpl() override;
  TrunkhostAudioRouteListImpl(const TrunkhostAudioRouteListImpl&) = delete;
  TrunkhostAudioRouteListImpl& operator=(const TrunkhostAudioRouteListImpl&) = delete;

  void AllowDeleteObjects() override { m_deleteObjects = true; }
  void DisallowDeleteObjects() override { m_deleteObjects = false; }
  bool IsEmpty() const override { return m_routes.empty(); }
  int GetSize() const override { return int(m_routes.size()); }
  void Append(TrunkhostAudioRoute* route) override;
  TrunkhostAudioRoute* RemoveAt(int index) override;
  TrunkhostAudioRoute* GetAt(int index) const override;

 private:
  std::vector<TrunkhostAudioRoute*> m_routes;
  bool m_deleteObjects = true;
};
