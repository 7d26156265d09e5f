// Folder media/: what the screen agent makes of captured frames: H.264 access units in
// Annex B form for the video track, and scaled JPEG snapshots for computer use, each
// behind an interface with a fake where the real encoder cannot run.
#pragma once

#include "pkg/deskagent/media/h264encoder.h"
#include "pkg/deskagent/media/pixelbuffer.h"
#include "pkg/deskagent/media/stillimage.h"
