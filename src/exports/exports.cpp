// The library's two exports and its entry point.
#include "exports/exports.h"

#include <cstddef>
#include <new>

#include "boundary/comm_object.h"
#include "platform/trace.h"

#define DKLL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The object's storage comes from the run-time's heap, whose alignment suits it.
static_assert(alignof(dk::CommObject) <= alignof(std::max_align_t));

__attribute__((constructor)) void onLibraryLoad() {
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void onLibraryUnload() {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

}  // namespace

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: _TraceMessage("DllMain: DLL_PROCESS_ATTACH."); break;
        case DLL_PROCESS_DETACH: _TraceMessage("DllMain: DLL_PROCESS_DETACH."); break;
        case DLL_THREAD_ATTACH: _TraceMessage("DllMain: DLL_THREAD_ATTACH."); break;
        case DLL_THREAD_DETACH: _TraceMessage("DllMain: DLL_THREAD_DETACH."); break;
        default: break;
    }
    return TRUE;
}

DKLL_EXPORT dkLLCommObject* DKLL_EXPORT_CALL DKLL_GetObject(void) {
    void* storage = crt::malloc(sizeof(dk::CommObject));
    if (storage == nullptr) return nullptr;
    return new (storage) dk::CommObject();
}

DKLL_EXPORT void DKLL_EXPORT_CALL DKLL_DeleteObject(dkLLCommObject* object) {
    _TraceMessage("delete dkLLCommObject");
    if (object == nullptr) return;
    auto* comm = static_cast<dk::CommObject*>(object);
    // Threads still running would go on with freed memory, and an open port would leak.
    comm->releaseForDeletion();
    // An object that never connected has no access mutex, so this close fails and says so.
    if (CloseHandle(comm->m_mutex) == FALSE) {
        _TraceMessage("deCloseHandle err in DKLL_DeleteObject");
    }
    comm->~CommObject();  // m_security releases the mutex's security objects
    crt::free(comm);
}
