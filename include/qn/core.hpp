// Umbrella header: the whole public interface of libquenor_core.
#pragma once

#include <qn/export.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/node.hpp>
#include <qn/object.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/signal.hpp>
#include <qn/utility.hpp>
