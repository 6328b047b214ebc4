// SPDX-License-Identifier: LGPL-2.1-or-later
// Demosaicing by OpenCV: its bilinear Bayer conversion is vectorised on x86
// and on the boards' ARM cores, and every JetPack image ships it.
#include "raw/raw_image.h"

#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>
#include <opencv2/imgproc.hpp>

namespace raw_image
{
namespace
{

// OpenCV names a pattern by the second line's second and third samples:
// its "BG" is a frame whose first line starts R G.
int to_rgb(cfa pattern)
{
    switch (pattern) {
    case cfa::rggb:
        return cv::COLOR_BayerBG2RGB;
    case cfa::grbg:
        return cv::COLOR_BayerGB2RGB;
    case cfa::gbrg:
        return cv::COLOR_BayerGR2RGB;
    case cfa::bggr:
    case cfa::none:
        break;
    }
    return cv::COLOR_BayerRG2RGB;
}

// Bayer straight into four channels is not in every OpenCV the boards carry
// (JetPack 4 has 4.1): older ones demosaic into three and widen.
#if CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 5)
void convert(const cv::Mat& in, cv::Mat& out, cfa pattern, colour_order order)
{
    if (order == colour_order::rgb) {
        cv::cvtColor(in, out, to_rgb(pattern));
        return;
    }
    switch (pattern) {
    case cfa::rggb:
        cv::cvtColor(in, out, cv::COLOR_BayerBG2BGRA);
        return;
    case cfa::grbg:
        cv::cvtColor(in, out, cv::COLOR_BayerGB2BGRA);
        return;
    case cfa::gbrg:
        cv::cvtColor(in, out, cv::COLOR_BayerGR2BGRA);
        return;
    case cfa::bggr:
    case cfa::none:
        break;
    }
    cv::cvtColor(in, out, cv::COLOR_BayerRG2BGRA);
}
#else
void convert(const cv::Mat& in, cv::Mat& out, cfa pattern, colour_order order)
{
    if (order == colour_order::rgb) {
        cv::cvtColor(in, out, to_rgb(pattern));
        return;
    }
    cv::Mat rgb;
    cv::cvtColor(in, rgb, to_rgb(pattern));
    cv::cvtColor(rgb, out, cv::COLOR_RGB2BGRA);
}
#endif

} // namespace

void demosaic8(cfa pattern, const uint8_t* src, size_t src_stride, int width, int height,
               uint8_t* dst, size_t dst_stride, colour_order order)
{
    const int channels = order == colour_order::rgb ? 3 : 4;
    const cv::Mat in(height, width, CV_8UC1, const_cast<uint8_t*>(src), src_stride);
    cv::Mat out(height, width, CV_8UC(channels), dst, dst_stride);
    if (width >= 3 && height >= 3) {
        convert(in, out, pattern, order);
        return;
    }
    // OpenCV leaves frames under 3x3 black: mirror them out by an even
    // margin, which keeps the pattern's phase, and cut the result back.
    constexpr int margin = 2;
    cv::Mat wide;
    cv::copyMakeBorder(in, wide, margin, margin, margin, margin, cv::BORDER_REFLECT_101);
    cv::Mat converted;
    convert(wide, converted, pattern, order);
    converted(cv::Rect(margin, margin, width, height)).copyTo(out);
}

} // namespace raw_image
