// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "prop_system/property_interface.h"

#include <functional>
#include <memory>

namespace prop_system
{

// One registered property; also a container holding just itself (the name
// arguments of its by-name operations are ignored).
class property_list_funcbased_property_base : public property_interface
{
public:
    using flags_getter = std::function<helper::result<prop_flags>()>;

    // Copies the description and range, so the caller's objects may go away afterwards. An empty
    // get_flags is allowed and selects the flags of the description.
    property_list_funcbased_property_base(const property_desc& desc, const prop_range& range,
                                          flags_getter get_flags);

    // A list with one element, a copy of the stored description.
    std::vector<property_desc> get_property_list() override;
    helper::result<prop_range> get_property_range(std::string_view name) override;
    // Asks the flags getter on every call if there is one, so flags may change at run time.
    helper::result<prop_flags> get_property_flags(std::string_view name) override;
    helper::result<prop_values> get_property(std::string_view name) override;
    std::error_code set_property(std::string_view name, prop_values value) override;

    // The two hooks a concrete property implements. The by-name operations above and the container
    // both end here, so a new kind of property needs only this pair.
    virtual helper::result<prop_values> get() = 0;
    virtual std::error_code set(prop_values value) = 0;

    // The reference lives as long as the property object.
    const property_desc& description() const { return desc_; }

private:
    property_desc desc_;
    // Information for callers: set_property does not compare values with it, so enforcing limits
    // is up to the registered setter.
    prop_range range_;
    flags_getter get_flags_;
};

// A container whose properties are backed by functions given at registration.
class property_list_funcbased : public property_interface
{
public:
    using flags_getter = property_list_funcbased_property_base::flags_getter;

    property_list_funcbased();
    // Destroys the properties too, which ends the life of every pointer find_property returned.
    ~property_list_funcbased() override;

    // Null if the name is not registered. The list keeps ownership; the pointer survives later
    // registrations, because a growing vector moves the unique_ptrs and not the objects.
    property_list_funcbased_property_base* find_property(std::string_view name);

    std::vector<property_desc> get_property_list() override;
    helper::result<prop_range> get_property_range(std::string_view name) override;
    helper::result<prop_flags> get_property_flags(std::string_view name) override;
    helper::result<prop_values> get_property(std::string_view name) override;
    std::error_code set_property(std::string_view name, prop_values value) override;

    // Each kind has two register overloads: this form takes a flags getter, the shorter one
    // reports the fixed flags of the description.
    void register_double(const property_desc& desc, std::function<std::error_code(double)> set,
                         std::function<helper::result<double>()> get, flags_getter get_flags,
                         const prop_range_real& range);
    void register_double(const property_desc& desc, std::function<std::error_code(double)> set,
                         std::function<helper::result<double>()> get, const prop_range_real& range);

    // The range is 64-bit, but the functions exchange int, so values are limited to that.
    void register_integer(const property_desc& desc, std::function<std::error_code(int)> set,
                          std::function<helper::result<int>()> get, flags_getter get_flags,
                          const prop_range_integer& range);
    void register_integer(const property_desc& desc, std::function<std::error_code(int)> set,
                          std::function<helper::result<int>()> get,
                          const prop_range_integer& range);

    void register_boolean(const property_desc& desc, std::function<std::error_code(bool)> set,
                          std::function<helper::result<bool>()> get, flags_getter get_flags,
                          bool default_value);
    void register_boolean(const property_desc& desc, std::function<std::error_code(bool)> set,
                          std::function<helper::result<bool>()> get, bool default_value);

    // The range is not a parameter here, since it follows from the number of menu entries in the
    // description.
    void register_menu(const property_desc& desc, std::function<std::error_code(int)> set,
                       std::function<helper::result<int>()> get, flags_getter get_flags,
                       int default_value);
    void register_menu(const property_desc& desc, std::function<std::error_code(int)> set,
                       std::function<helper::result<int>()> get, int default_value);

    // No getter and no default: a button only triggers its function.
    void register_button(const property_desc& desc, std::function<std::error_code()> set,
                         flags_getter get_flags);
    void register_button(const property_desc& desc, std::function<std::error_code()> set);

private:
    // In registration order, which is also the order of get_property_list. Names are not checked
    // for duplicates: the list then shows both, while lookups reach the first.
    std::vector<std::unique_ptr<property_list_funcbased_property_base>> properties_;
};

} // namespace prop_system
