// Typed messages, ports and methods: the ready-made classes clients use instead of writing
// their own inputs, outputs and methods.
#pragma once

#include <qn/queued_input.hpp>
#include <qn/typed_message.hpp>
#include <qn/typed_ports.hpp>
