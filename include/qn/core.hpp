// Umbrella header: the whole public interface of libquenor_core.
#pragma once

#include <qn/export.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>
