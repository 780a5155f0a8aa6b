// Putting the named interface's shared state back as at program start, for
// the library's own tests, benchmarks and fuzz targets, which run many
// programs' worth of calls in one process. Not installed.
#pragma once

namespace events {

/// Closes every open event file, lets a held node go, and puts NodePath,
/// FileNumber and EventBuffer back as at start.
void ResetEvents();

}  // namespace events
