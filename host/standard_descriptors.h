// The standard descriptors of the process.
#ifndef HOST_STANDARD_DESCRIPTORS_H
#define HOST_STANDARD_DESCRIPTORS_H

namespace zq {
namespace host {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that was closed when
// the process started: otherwise the first file a plugin opens takes one of
// them, and the service's own text lands in it.
void OpenStandardDescriptors();

}  // namespace host
}  // namespace zq

#endif
