// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "prop_system/property_interface.h"

namespace helper::kavo_properties
{

// Holds camera property names as string constants and builds one property_desc from each constant,
// so a lookup by name and its descriptor cannot differ in spelling. Everything is inline, so all
// sources that include the header share a single object of each. A new property needs its name
// first, because the descriptor below is initialised from it.
inline constexpr const char* genicam_exposure_name = "ExposureTime";
inline constexpr const char* genicam_gain_name = "Gain";
inline constexpr const char* genicam_blacklevel_name = "BlackLevel";
inline constexpr const char* genicam_triggermode_name = "TriggerMode";
inline constexpr const char* genicam_triggersource_name = "TriggerSource";
inline constexpr const char* genicam_offsetx_name = "OffsetX";
inline constexpr const char* genicam_offsety_name = "OffsetY";
inline constexpr const char* genicam_offsetautocenter_name = "OffsetAutoCenter";
// The string differs from the constant here: code says flipx, but the property is looked up as
// "ReverseX". Searching for one spelling does not find the other.
inline constexpr const char* genicam_flipx_name = "ReverseX";
inline constexpr const char* genicam_flipy_name = "ReverseY";
inline constexpr const char* genicam_strobeenable_name = "StrobeEnable";

using prop_system::prop_type;
using prop_system::property_desc;

inline const property_desc genicam_exposure{
    genicam_exposure_name, prop_type::real, "Exposure", "ExposureTime", {}, 3};
inline const property_desc genicam_gain{
    genicam_gain_name, prop_type::real, "Exposure", "Gain", {}, 3};
inline const property_desc genicam_blacklevel{
    genicam_blacklevel_name, prop_type::real, "Exposure", "BlackLevel", {}, 3};
inline const property_desc genicam_triggermode{
    genicam_triggermode_name, prop_type::integer, "Special", "Trigger", {}, 3};
// Shares both "Special" and "Trigger" with the trigger mode, so only the name tells the two
// descriptors apart.
inline const property_desc genicam_triggersource{
    genicam_triggersource_name, prop_type::integer, "Special", "Trigger", {}, 3};
inline const property_desc genicam_offsetx{
    genicam_offsetx_name, prop_type::integer, "Partial Scan", "Partial Scan", {}, 3};
inline const property_desc genicam_offsety{
    genicam_offsety_name, prop_type::integer, "Partial Scan", "Partial Scan", {}, 3};
// Boolean, unlike the two integer offsets it is grouped with.
inline const property_desc genicam_offsetautocenter{
    genicam_offsetautocenter_name, prop_type::boolean, "Partial Scan", "Partial Scan", {}, 3};
inline const property_desc genicam_flipx{
    genicam_flipx_name, prop_type::boolean, "Image", "Flip", {}, 3};
inline const property_desc genicam_flipy{
    genicam_flipy_name, prop_type::boolean, "Image", "Flip", {}, 3};
// The one menu entry here, despite a name that reads like a switch.
inline const property_desc genicam_strobeenable{
    genicam_strobeenable_name, prop_type::menu, "Special", "Strobe", {}, 3};

} // namespace helper::kavo_properties
