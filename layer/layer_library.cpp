// The layer library is the whole core (linked in full, so nothing the loader
// looks up is dropped) with exactly three exports; the version script or the
// .def file hides everything else.
