// The SPIR-V tools shared library of an SDK, made of Debian's static
// archive: every object comes from the archive, linked whole.
