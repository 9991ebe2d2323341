// Umbrella header of the compact PTLib-shaped layer.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/array.h>
#include <ptlib/lists.h>
#include <ptlib/dict.h>
#include <ptlib/mutex.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/ptime.h>
#include <ptlib/timer.h>
#include <ptlib/notifier.h>
#include <ptlib/safecoll.h>
#include <ptlib/pfactory.h>
#include <ptlib/sockets.h>
#include <ptlib/channel.h>
#include <ptlib/pregex.h>
#include <ptlib/random.h>
#include <ptlib/config.h>
#include <ptlib/args.h>
#include <ptlib/trace.h>
#include <ptlib/pprocess.h>
