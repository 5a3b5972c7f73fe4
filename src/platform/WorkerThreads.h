#pragma once

/// How long a pool thread with nothing to do waits for more before it ends. The application's
/// pooled work comes in bursts (a stream's lines read, a large area of a window filled); an idle
/// thread kept for Qt's default 30 s holds its stack and its own malloc arena all that time, and
/// starting one again costs far less than the work that needs it.
inline constexpr int idleWorkerExpiryMs = 2000;
