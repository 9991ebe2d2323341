// Umbrella header of the compact PTLib-shaped layer.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/array.h>
#include <ptlib/lists.h>
#if __has_include(<ptlib/dict.h>)
#include <ptlib/dict.h>
#endif
#if __has_include(<ptlib/mutex.h>)
#include <ptlib/mutex.h>
#endif
#if __has_include(<ptlib/syncpoint.h>)
#include <ptlib/syncpoint.h>
#endif
#if __has_include(<ptlib/thread.h>)
#include <ptlib/thread.h>
#endif
#if __has_include(<ptlib/ptime.h>)
#include <ptlib/ptime.h>
#endif
#if __has_include(<ptlib/timer.h>)
#include <ptlib/timer.h>
#endif
#if __has_include(<ptlib/notifier.h>)
#include <ptlib/notifier.h>
#endif
#if __has_include(<ptlib/safecoll.h>)
#include <ptlib/safecoll.h>
#endif
#if __has_include(<ptlib/pfactory.h>)
#include <ptlib/pfactory.h>
#endif
#if __has_include(<ptlib/sockets.h>)
#include <ptlib/sockets.h>
#endif
#if __has_include(<ptlib/channel.h>)
#include <ptlib/channel.h>
#endif
#if __has_include(<ptlib/pregex.h>)
#include <ptlib/pregex.h>
#endif
#if __has_include(<ptlib/random.h>)
#include <ptlib/random.h>
#endif
#if __has_include(<ptlib/config.h>)
#include <ptlib/config.h>
#endif
#if __has_include(<ptlib/args.h>)
#include <ptlib/args.h>
#endif
#if __has_include(<ptlib/trace.h>)
#include <ptlib/trace.h>
#endif
