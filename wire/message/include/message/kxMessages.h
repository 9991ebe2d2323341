// Every panel message layout, for the protocol code that builds and reads them.
#pragma once

#include <message/kxMessage.h>
#include <message/kxMsg1x4.h>
#include <message/kxMsg2x4.h>
#include <message/kxMsg2x8.h>
#include <message/kxMsg8_4.h>
#include <message/kxMsg8_4_4.h>
#include <message/kxMsgChangePassword.h>
#include <message/kxMsgComponent.h>
#include <message/kxMsgStr.h>
