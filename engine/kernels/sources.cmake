# The kernel table and its backends.
set(SORVAT_ENGINE_KERNELS
  ${SORVAT_ENGINE_DIR}/kernels/kernels.cpp
  ${SORVAT_ENGINE_DIR}/kernels/kernels_ref.cpp
  ${SORVAT_ENGINE_DIR}/kernels/kernels_neon.cpp
  ${SORVAT_ENGINE_DIR}/kernels/kernels_neon_dp.cpp
  ${SORVAT_ENGINE_DIR}/kernels/gemm_q8_neon.cpp
)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64|ARM64")
  # Only the SDOT matrix multiply may use the dot-product extension; the rest
  # of the engine must still run on plain ARMv8.0.
  set_source_files_properties(${SORVAT_ENGINE_DIR}/kernels/kernels_neon_dp.cpp
    PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+dotprod")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # Each native matrix multiply gets its instruction set on its own file only,
  # so the engine still runs on any x86-64 with FMA; the table picks at run time.
  set(SORVAT_X86 ${SORVAT_ENGINE_DIR}/kernels)
  list(APPEND SORVAT_ENGINE_KERNELS
    ${SORVAT_X86}/kernels_x86.cpp ${SORVAT_X86}/kernels_avx512.cpp
    ${SORVAT_X86}/kernels_avxvnni.cpp ${SORVAT_X86}/kernels_avx2.cpp ${SORVAT_X86}/kernels_avx2_rows.cpp)
  set_source_files_properties(${SORVAT_X86}/kernels_avx512.cpp PROPERTIES COMPILE_OPTIONS
    "-mavx2;-mfma;-mavx512f;-mavx512bw;-mavx512vnni;-mprefer-vector-width=512")
  set_source_files_properties(${SORVAT_X86}/kernels_avxvnni.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mavxvnni")
  set_source_files_properties(${SORVAT_X86}/kernels_avx2.cpp ${SORVAT_X86}/kernels_avx2_rows.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
endif()
