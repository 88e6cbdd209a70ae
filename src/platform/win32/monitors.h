#pragma once
// Monitors in physical pixels, each with its own scale, and the process's
// DPI awareness that makes them so.
#include <optional>
#include <vector>

#include "common/result.h"
#include "platform/window.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// Every monitor with its work area and its scale (the effective DPI / 96).
// Makes the process per-monitor DPI aware (version 2 where the system has
// it), so that monitors, work areas and windows are in physical pixels and
// each monitor's scale is its own. Before any window is made.
void declare_dpi_awareness();
Result<std::vector<Monitor>> monitors();
std::optional<Monitor> primary_monitor();

}  // namespace velloran::win32
