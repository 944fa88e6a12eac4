// Umbrella header: the whole public interface of libquenor_core.
#pragma once

#include <qn/activity.hpp>
#include <qn/application.hpp>
#include <qn/connection.hpp>
#include <qn/describe.hpp>
#include <qn/export.hpp>
#include <qn/extension.hpp>
#include <qn/filesystem.hpp>
#include <qn/fpscounter.hpp>
#include <qn/input.hpp>
#include <qn/log.hpp>
#include <qn/math.hpp>
#include <qn/memorypool.hpp>
#include <qn/message.hpp>
#include <qn/messageregistry.hpp>
#include <qn/method.hpp>
#include <qn/node.hpp>
#include <qn/object.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/signal.hpp>
#include <qn/standardpaths.hpp>
#include <qn/time.hpp>
#include <qn/typed.hpp>
#include <qn/types.hpp>
#include <qn/utility.hpp>
