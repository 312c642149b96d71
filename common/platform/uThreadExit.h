#pragma once
// Work for the end of the calling thread, such as closing what the thread kept open for
// itself. A thread_local object's destructor does this on Linux; MinGW's runs it on storage
// its thread-local support may have freed already, so Windows uses a fiber-local slot's
// callback instead.
namespace kastrel {

// Calls fn(arg) when the calling thread ends; one thread's calls run newest first.
void AtThreadExit(void (*fn)(void*), void* arg);

} // namespace kastrel
