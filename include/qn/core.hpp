// Umbrella header: the whole public interface of libquenor_core.
#pragma once

#include <qn/export.hpp>
#include <qn/fpscounter.hpp>
#include <qn/math.hpp>
#include <qn/memorypool.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>
#include <qn/time.hpp>
#include <qn/types.hpp>
