#pragma once

// What the processor offers, probed once.

namespace quarl::os {

// Whether the processor has hardware support for AES-GCM: AES-NI with PCLMULQDQ on x86-64, the
// AES and PMULL instructions on 64-bit Arm. Ciphers are ordered by it (AES-GCM first when true,
// ChaCha20-Poly1305 otherwise).
bool HasAESGCMHardwareSupport() noexcept;

}  // namespace quarl::os
