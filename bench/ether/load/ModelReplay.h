#pragma once
// A schedule of frame starts through the medium model on its own clock: what the medium decides for
// exactly these starts, with no sockets and no delay anywhere.

#include "LoadSettings.h"
#include "MediumView.h"

#include <vector>

namespace etherload {

MediumView replayInModel(const LoadSettings& s, const std::vector<Send>& schedule);

} // namespace etherload
