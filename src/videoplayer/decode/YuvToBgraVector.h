// The vectorised row kernel, written once over a vector width. Each
// instruction-set file (YuvToBgraSse2.cpp, ...Avx2.cpp, ...Avx512.cpp)
// defines its operations as a struct O and instantiates VectorRow<O> there.
// Everything here has internal linkage: every file compiles its own copy
// with its own instruction set, and no copy may serve another file.
//
// Layout. A step converts O::kPixels pixels of one row (16, 32 or 64). Its
// output is four vectors of 4-byte pixels, and the interleaving that makes
// them works within 128-bit lanes. So each lane of a loaded row holds the
// 4-pixel groups that end up in that lane of the four output vectors: with
// N lanes, lane j holds groups j, j + N, j + 2N, j + 3N (O::ToLanes, one
// dword permutation, none for one lane). Within a lane, the even pixels are
// worked in one vector of 16-bit lanes and the odd pixels in another, which
// puts a halved chroma sample in the same 16-bit lane as both its pixels.
//
// Arithmetic: the formulation in YuvToBgraKernels.h.
//
// The constants are made opaque to the compiler (O::Opaque). Otherwise it
// rebuilds them in the loop from immediates and turns the products into
// shift-and-add chains, both slower than reading a constant from the cache.
// Kept opaque, they are read from memory where they are used, which leaves
// the registers to the values the loop computes (16 of them in SSE2 and
// AVX2, where the chroma terms and the sums already fill most).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "decode/YuvToBgraKernels.h"

namespace yuv_to_bgra {
namespace {

template <class O>
struct Constants {
  using V = typename O::V;
  V luma = O::Splat16(kLumaFactor);
  V signBit = O::Splat16(-32768);
  V lowBytes = O::Splat16(0x00FF);
  V opaque = O::Splat16(-1);
  V blueCb = O::Splat16(kBlueCb);
  V blueCarryAt = O::Splat16(LowOf(kBlueD) - 1);
  V blueWhole = O::Splat16(kBlueWhole + HighOf(kBlueD) + 1);
  V blueThreshold = O::Splat16(32767 - LowOf(kBlueD));
  V redCr = O::Splat16(kRedCr);
  V redCarryAt = O::Splat16(LowOf(kRedD) - 1);
  V redWhole = O::Splat16(kRedWhole + HighOf(kRedD) + 1);
  V redThreshold = O::Splat16(32767 - LowOf(kRedD));
  V greenCb = O::Splat16(kGreenCb);
  V greenCr = O::Splat16(kGreenCr);
  V greenWhole = O::Splat16(kGreenWhole + 1);
  V greenThreshold = O::Splat16(32767 - LowOf(kGreenD));
  V greenPair = O::Splat32(kGreenPair);
  V greenD = O::Splat32(kGreenD);
  Constants() {
    for (V* v : {&luma, &signBit, &lowBytes, &opaque, &blueCb, &blueCarryAt, &blueWhole, &blueThreshold, &redCr,
                 &redCarryAt, &redWhole, &redThreshold, &greenCb, &greenCr, &greenWhole, &greenThreshold,
                 &greenPair, &greenD})
      O::Opaque(v);
  }
};

// 16-bit lanes from the even and from the odd bytes.
template <class O>
inline typename O::V Even(const Constants<O>& k, typename O::V v) {
  return O::And(v, k.lowBytes);
}
template <class O>
inline typename O::V Odd(typename O::V v) {
  return O::template Srli16<8>(v);
}

// Per chroma sample (a 16-bit lane) and channel: e and m of the formulation.
template <class O>
struct ChromaTerms {
  typename O::V eB, eG, eR, mB, mG, mR;
};

// e and m of a channel with one chroma product, factor * c + D's constant:
// D.high is the product's high half plus the carry out of the low halves.
template <class O>
inline void OneProductTerms(typename O::V c, typename O::V factor, typename O::V carryAt, typename O::V whole,
                            typename O::V threshold, typename O::V* e, typename O::V* m) {
  const typename O::V low = O::MulLo16(c, factor);
  const typename O::V carry = O::template Srli16<15>(O::Avg16(low, carryAt));
  *e = O::Add16(O::Add16(O::MulHi16(c, factor), carry), O::Add16(O::Add16(c, c), whole));
  *m = O::Sub16(threshold, low);
}

// Cb and Cr (0..255 in 16-bit lanes) to their terms, lane for lane.
template <class O>
inline ChromaTerms<O> Terms(const Constants<O>& k, typename O::V cb, typename O::V cr) {
  using V = typename O::V;
  ChromaTerms<O> t;
  OneProductTerms<O>(cb, k.blueCb, k.blueCarryAt, k.blueWhole, k.blueThreshold, &t.eB, &t.mB);
  OneProductTerms<O>(cr, k.redCr, k.redCarryAt, k.redWhole, k.redThreshold, &t.eR, &t.mR);
  // Green has two products: D.high from their 32-bit sum, D.low from the
  // 16-bit products, which wrap alike.
  const V lo = O::Add32(O::Madd16(O::UnpackLo16(cb, cr), k.greenPair), k.greenD);
  const V hi = O::Add32(O::Madd16(O::UnpackHi16(cb, cr), k.greenPair), k.greenD);
  t.eG = O::Add16(O::Sub16(O::PackS32(O::template Srai32<16>(lo), O::template Srai32<16>(hi)), cr), k.greenWhole);
  t.mG = O::Sub16(O::Sub16(k.greenThreshold, O::MulLo16(cb, k.greenCb)), O::MulLo16(cr, k.greenCr));
  return t;
}

// Y + L.high and L.low ^ 0x8000 of 16 luma samples in 16-bit lanes.
template <class O>
struct Luma {
  typename O::V whole, low;
};
template <class O>
inline Luma<O> LumaTerms(const Constants<O>& k, typename O::V y) {
  return {O::Add16(y, O::MulHi16(y, k.luma)), O::Xor(O::MulLo16(y, k.luma), k.signBit)};
}

// One channel, not yet clamped.
template <class O>
inline typename O::V Channel(const Luma<O>& l, typename O::V e, typename O::V m) {
  return O::AddMinusOneWhereGreater(O::Add16(l.whole, e), m, l.low);
}

// The byte sums of a step's channels, in 64-bit lanes: blue in the low and
// green in the high 32 bits of `bg` (a row's sums stay far below 2^32 in a
// lane), red and alpha in their own.
template <class O>
struct Accumulators {
  typename O::V bg, r, a;
};

template <class O>
inline uint64_t LaneTotal(typename O::V v, int shift, uint64_t mask) {
  uint64_t lanes[sizeof(v) / 8];
  __builtin_memcpy(lanes, &v, sizeof(v));
  uint64_t total = 0;
  for (uint64_t lane : lanes) total += (lane >> shift) & mask;
  return total;
}

// O::kPixels pixels of one row from their luma (and alpha), with the terms
// of the chroma of their even and of their odd pixels.
template <class O, bool kAlpha>
inline void Pixels(const Constants<O>& k, const unsigned char* yRow, const unsigned char* aRow, unsigned char* outRow,
                   const ChromaTerms<O>& even, const ChromaTerms<O>& odd, Accumulators<O>* acc) {
  using V = typename O::V;
  const V y = O::ToLanes(O::Load(yRow));
  const Luma<O> le = LumaTerms<O>(k, Even<O>(k, y)), lo = LumaTerms<O>(k, Odd<O>(y));
  // Bytes of each channel: a lane's even pixels, then its odd ones.
  const V b = O::PackUs16(Channel<O>(le, even.eB, even.mB), Channel<O>(lo, odd.eB, odd.mB));
  const V g = O::PackUs16(Channel<O>(le, even.eG, even.mG), Channel<O>(lo, odd.eG, odd.mG));
  acc->bg = O::Add64(acc->bg, O::Add64(O::SumBytes(b), O::template Slli64<32>(O::SumBytes(g))));
  const V bgEven = O::UnpackLo8(b, g), bgOdd = O::UnpackHi8(b, g);
  const V r = O::PackUs16(Channel<O>(le, even.eR, even.mR), Channel<O>(lo, odd.eR, odd.mR));
  acc->r = O::Add64(acc->r, O::SumBytes(r));
  V a = k.opaque;
  if (kAlpha) {
    const V raw = O::ToLanes(O::Load(aRow));
    a = O::PackUs16(Even<O>(k, raw), Odd<O>(raw));
    acc->a = O::Add64(acc->a, O::SumBytes(a));
  }
  const V raEven = O::UnpackLo8(r, a), raOdd = O::UnpackHi8(r, a);
  // In lane 0: even0 holds pixels 0, 2 of groups 0 and 1 of the lane, odd0
  // pixels 1, 3; so their interleaving is the lane's group 0, then 1.
  const V even0 = O::UnpackLo16(bgEven, raEven), even1 = O::UnpackHi16(bgEven, raEven);
  const V odd0 = O::UnpackLo16(bgOdd, raOdd), odd1 = O::UnpackHi16(bgOdd, raOdd);
  O::Store(outRow, O::UnpackLo32(even0, odd0));
  O::Store(outRow + sizeof(V), O::UnpackHi32(even0, odd0));
  O::Store(outRow + 2 * sizeof(V), O::UnpackLo32(even1, odd1));
  O::Store(outRow + 3 * sizeof(V), O::UnpackHi32(even1, odd1));
}

template <class O, bool kSubsampled, bool kAlpha>
void VectorRow(const Row& row, Sums* sums) {
  using V = typename O::V;
  const Constants<O> k;
  const uint32_t end = VectorEnd(kSubsampled, row);
  Accumulators<O> acc{O::Zero(), O::Zero(), O::Zero()};
  // The row pointers in locals: the stores below may alias the row record
  // for all the compiler knows, and reloading them after every store makes
  // the loads wait on the stores.
  const unsigned char* const y0 = row.y[0];
  const unsigned char* const y1 = row.y[1];
  const unsigned char* const a0 = row.a[0];
  const unsigned char* const a1 = row.a[1];
  unsigned char* const out0 = row.out[0];
  unsigned char* const out1 = row.out[1];
  const unsigned char* const uRow = row.u;
  const unsigned char* const vRow = row.v;
  const bool twoRows = row.rows == 2;
  uint32_t x = 0;
  for (; x + O::kPixels <= end; x += O::kPixels) {
    ChromaTerms<O> even, odd;
    if (kSubsampled) {
      // A sample serves an even and an odd pixel: one set of terms.
      even = Terms<O>(k, O::ToLanes(O::LoadWidened(uRow + x / 2)), O::ToLanes(O::LoadWidened(vRow + x / 2)));
    } else {
      const V u = O::ToLanes(O::Load(uRow + x)), v = O::ToLanes(O::Load(vRow + x));
      even = Terms<O>(k, Even<O>(k, u), Even<O>(k, v));
      odd = Terms<O>(k, Odd<O>(u), Odd<O>(v));
    }
    const ChromaTerms<O>& oddTerms = kSubsampled ? even : odd;
    const uint64_t at = 4 * static_cast<uint64_t>(x);
    Pixels<O, kAlpha>(k, y0 + x, kAlpha ? a0 + x : nullptr, out0 + at, even, oddTerms, &acc);
    if (twoRows) Pixels<O, kAlpha>(k, y1 + x, kAlpha ? a1 + x : nullptr, out1 + at, even, oddTerms, &acc);
  }
  sums->b += LaneTotal<O>(acc.bg, 0, 0xFFFFFFFFu);
  sums->g += LaneTotal<O>(acc.bg, 32, 0xFFFFFFFFu);
  sums->r += LaneTotal<O>(acc.r, 0, ~uint64_t{0});
  sums->a += kAlpha ? LaneTotal<O>(acc.a, 0, ~uint64_t{0}) : 255 * static_cast<uint64_t>(x) * row.rows;
  ScalarRowFrom(kSubsampled, kAlpha, row, x, sums);
}

template <class O>
void SelectVector(RowTable* table) {
  (*table)[0][0] = &VectorRow<O, false, false>;
  (*table)[0][1] = &VectorRow<O, false, true>;
  (*table)[1][0] = &VectorRow<O, true, false>;
  (*table)[1][1] = &VectorRow<O, true, true>;
}

}  // namespace
}  // namespace yuv_to_bgra
