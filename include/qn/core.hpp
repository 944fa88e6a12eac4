// Umbrella header: the whole public interface of libquenor_core.
#pragma once

#include <qn/export.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/object.hpp>
#include <qn/output.hpp>
#include <qn/signal.hpp>
#include <qn/typed.hpp>
#include <qn/utility.hpp>
