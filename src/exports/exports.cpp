// The library's two exports and its entry point.
#include "exports/exports.h"

#include "boundary/comm_object.h"
#include "platform/trace.h"

#define DKLL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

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
    return dk::CommObject::create();
}

DKLL_EXPORT void DKLL_EXPORT_CALL DKLL_DeleteObject(dkLLCommObject* object) {
    _TraceMessage("delete dkLLCommObject");
    if (object == nullptr) return;
    auto* comm = static_cast<dk::CommObject*>(object);
    // Threads still running would go on with freed memory, and an open port would leak.
    comm->releaseForDeletion();
    // A callback deleting its own object cannot wait for its own thread: that thread finishes
    // the deletion once the callback has returned.
    if (comm->deferDeletionToOwnThread(dk::CommObject::finishDeletion)) return;
    dk::CommObject::finishDeletion(comm);
}
