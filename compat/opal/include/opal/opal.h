// Everything of the compact OPAL layer.
#pragma once

#include <codec/g711codec.h>
#include <codec/silencedetect.h>
#include <opal/call.h>
#include <opal/connection.h>
#include <opal/endpoint.h>
#include <opal/manager.h>
#include <opal/mediafmt.h>
#include <opal/mediastrm.h>
#include <opal/patch.h>
#include <opal/transcoders.h>
#include <rtp/rtp.h>
