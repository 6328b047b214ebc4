// SPDX-License-Identifier: LGPL-2.1-or-later
// Demosaicing by OpenCV: its bilinear Bayer conversion is vectorised on x86
// and on the boards' ARM cores, and every JetPack image ships it.
#include "raw/raw_image.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace raw_image
{
namespace
{

// OpenCV names a pattern by the second line's second and third samples:
// its "BG" is a frame whose first line starts R G.
int conversion(cfa pattern, colour_order order)
{
    const bool rgb = order == colour_order::rgb;
    switch (pattern) {
    case cfa::rggb:
        return rgb ? cv::COLOR_BayerBG2RGB : cv::COLOR_BayerBG2BGRA;
    case cfa::grbg:
        return rgb ? cv::COLOR_BayerGB2RGB : cv::COLOR_BayerGB2BGRA;
    case cfa::gbrg:
        return rgb ? cv::COLOR_BayerGR2RGB : cv::COLOR_BayerGR2BGRA;
    case cfa::bggr:
    case cfa::none:
        break;
    }
    return rgb ? cv::COLOR_BayerRG2RGB : cv::COLOR_BayerRG2BGRA;
}

} // namespace

void demosaic8(cfa pattern, const uint8_t* src, size_t src_stride, int width, int height,
               uint8_t* dst, size_t dst_stride, colour_order order)
{
    const int channels = order == colour_order::rgb ? 3 : 4;
    const cv::Mat in(height, width, CV_8UC1, const_cast<uint8_t*>(src), src_stride);
    cv::Mat out(height, width, CV_8UC(channels), dst, dst_stride);
    if (width >= 3 && height >= 3) {
        cv::cvtColor(in, out, conversion(pattern, order));
        return;
    }
    // OpenCV leaves frames under 3x3 black: mirror them out by an even
    // margin, which keeps the pattern's phase, and cut the result back.
    constexpr int margin = 2;
    cv::Mat wide;
    cv::copyMakeBorder(in, wide, margin, margin, margin, margin, cv::BORDER_REFLECT_101);
    cv::Mat converted;
    cv::cvtColor(wide, converted, conversion(pattern, order));
    converted(cv::Rect(margin, margin, width, height)).copyTo(out);
}

} // namespace raw_image
