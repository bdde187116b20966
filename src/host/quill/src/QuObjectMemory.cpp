// Memory of script-creatable objects: tracked blocks tagged with the class
// name, so that a test sees each class's live objects in the tracked heap.
#include "KivHost.h"
#include "quill/QuClasses.h"

void* QuillInternalCreate(size_t size, const char* className) {
  return KIVMallocWithTracking(size, className ? className : "QuillInternalCreate", __FILE__, __LINE__);
}

void QuillInternalFreeObject(void* memory) { KIVFreeWithTracking(memory); }
