// Found first by the sources of the shell's logic layer and of the manifest
// (their CMakeLists.txt): the HTTP client's header lies on the system path,
// where an include of it would compile though neither links the client.
#error "the shell's logic layer and the manifest use no HTTP client; include curl in the shell proper"
