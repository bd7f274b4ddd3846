// Everything an application needs from libQvTofSdk: include this one header.
#pragma once

#include "qvtof/Camera.h"
#include "qvtof/EvtThread.h"
#include "qvtof/Export.h"
#include "qvtof/FrameData.h"
#include "qvtof/LensConv.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/MsgQue.h"
#include "qvtof/PlFw.h"
#include "qvtof/Record.h"
#include "qvtof/RecordThread.h"
#include "qvtof/Types.h"
#include "qvtof/Version.h"
