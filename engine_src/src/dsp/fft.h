// Real forward FFTs through FFTW3 (single precision), shared by every
// analyzer: one r2c plan per size, made once (FFTW_ESTIMATE) under the
// planner mutex on the application thread and never destroyed, then run on
// each caller's own aligned buffers with fftwf_execute_dft_r2c.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>

namespace tovra {

// FFTW's planner (plan making and destruction) is not thread-safe: every
// planner call in the engine holds this mutex. Executing a plan needs no lock.
std::mutex& fft_planner_mutex();

// Buffers aligned as FFTW wants them, zero-filled (so every page is touched).
struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using FftReal = std::unique_ptr<float[], FftwFree>;
using FftComplex = std::unique_ptr<fftwf_complex[], FftwFree>;
FftReal fft_alloc_real(size_t n);
FftComplex fft_alloc_complex(size_t n);

class RealFft {
public:
    // Application thread (never the render thread): the shared plan of n
    // points, n a power of two from 16 to 65536; made on first use. Null
    // for any other n.
    static const RealFft* get(int n);

    int size() const { return n_; }
    // out[0..n/2] := the spectrum of in[0..n-1]. Both buffers from the
    // fft_alloc_* helpers (the plan's alignment), in and out distinct; in is
    // left unchanged. Any thread, any number at once.
    void forward(float* in, fftwf_complex* out) const;

private:
    explicit RealFft(int n);
    int n_;
    fftwf_plan plan_;
};

// Complex-to-real inverse FFTs (unnormalised), for table synthesis: one c2r
// plan per size, made once (FFTW_ESTIMATE) under the planner mutex and never
// destroyed. Not for the render thread: plan making and the transforms of
// these sizes belong to worker threads.
class RealInverseFft {
public:
    // Any thread but the render thread: the shared plan of n points, n a
    // power of two from 16 to 262144; null for any other n.
    static const RealInverseFft* get(int n);

    int size() const { return n_; }
    // out[0..n-1] := the real signal of the spectrum in[0..n/2]. Buffers
    // from the fft_alloc_* helpers, distinct; in is overwritten.
    void backward(fftwf_complex* in, float* out) const;

private:
    explicit RealInverseFft(int n);
    int n_;
    fftwf_plan plan_;
};

// Forward complex FFTs, shared as RealFft is: one plan per size.
class ComplexFft {
public:
    // Application thread: the shared plan of n points, n a power of two from
    // 16 to 65536, made on first use; null for any other n.
    static const ComplexFft* get(int n);

    int size() const { return n_; }
    // out[0..n-1] := the unnormalised forward transform of in[0..n-1] (bin k
    // at index k, negative frequencies from n/2 up). Buffers from
    // fft_alloc_complex, distinct; in is left unchanged. Any thread.
    void forward(fftwf_complex* in, fftwf_complex* out) const;

private:
    explicit ComplexFft(int n);
    int n_;
    fftwf_plan plan_;
};

}  // namespace tovra
