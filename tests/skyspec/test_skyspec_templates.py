import datetime

import pytest

from host_messages import abstract_refusal
from velmoracore.skyspec import (CloudRegions, CpuByolMpSubscription, CpuPaygMpSubscription, GpuByolMpSubscription,
                                 GpuPaygMpSubscription, InstanceTemplate, InstanceTemplatePayType, MpSubscription,
                                 MPSubscriptionType, SecurityGroupRule, SecurityGroupRules)

PASSED = datetime.datetime(2020, 1, 2, 3, 4, 5)
US = CloudRegions.find("AWS", "us-east-1")
NAME = "VELMORA_AI_GPU_v_1.4.2_min_app_v_22.1.0_rec_app_v_22.11.3"
LISTINGS = [CpuPaygMpSubscription, GpuPaygMpSubscription, CpuByolMpSubscription, GpuByolMpSubscription]


@pytest.mark.parametrize("name, created, gpu, versions", [
    (NAME + " 2023-05-01_10_20_30", datetime.datetime(2023, 5, 1, 10, 20, 30), True, ("1.4.2", "22.1.0", "22.11.3")),
    ("VELMORA_AI_CPU_v_2.0_min_app_v_1.1_rec_app_v_1.2 2023-5-1_1_2_3", datetime.datetime(2023, 5, 1, 1, 2, 3), False,
     ("2.0", "1.1", "1.2")),
    (NAME + " 2023-13-01_10_20_30", PASSED, True, ("1.4.2", "22.1.0", "22.11.3")),  # month 13: date kept as passed
    (NAME + "  2023-05-01_10_20_30", PASSED, True, ("1.4.2", "22.1.0", "22.11.3")),  # two blanks: empty date section
    ("x" + NAME + "-beta 1999-01-01_00_00_00 2000-01-01_00_00_00", datetime.datetime(1999, 1, 1), True,
     ("1.4.2", "22.1.0", "22.11.3")),
    (NAME + " 23-05-01_10_20_30", PASSED, True, ("1.4.2", "22.1.0", "22.11.3")),  # two-digit year is no date
])
def test_templates_from_image_names(name, created, gpu, versions):
    t = InstanceTemplate.create_from("ami-1", name, PASSED, US, None)
    assert (t.instance_template_id, t.name, t.created_date, t.region, t.is_gpu) == ("ami-1", name, created, US, gpu)
    assert (t.version, t.min_app_version, t.rec_app_version) == versions
    assert list(vars(t)) == ["instance_template_id", "name", "product_pay_type", "created_date", "region", "is_gpu",
                             "version", "min_app_version", "rec_app_version"]


@pytest.mark.parametrize("name", [
    "VELMORA_AI_gpu_v_1.4.2_min_app_v_1.0_rec_app_v_1.0 2023-05-01_10_20_30",
    "VELMORA_AI_GPU_v_1_min_app_v_1.0_rec_app_v_1.0 2023-05-01_10_20_30",
    "OTHER_AI_GPU_v_1.4.2_min_app_v_1.0_rec_app_v_1.0 2023-05-01_10_20_30",
])
def test_names_that_are_no_node_image(name):
    assert InstanceTemplate.create_from("ami-1", name, PASSED, US) is None


@pytest.mark.parametrize("name", [NAME, None])
def test_names_without_a_date_section_give_the_fallback(name):
    t = InstanceTemplate.create_from("ami-2", name, PASSED, US, CpuByolMpSubscription.get_product_code())
    assert (t.name, t.created_date, t.is_gpu, t.version, t.product_pay_type) == (
        name, PASSED, False, None, InstanceTemplatePayType.MP_BYOL)
    assert t.friendly_name == name


def test_type_checks():
    with pytest.raises(TypeError, match="Argument 'image_template_name'"):
        InstanceTemplate.create_from("id", 5, PASSED, US)
    for code in (5, b"code", ["code"]):
        with pytest.raises(TypeError, match="Argument 'product_code_id'"):
            InstanceTemplate._get_pay_type(code)
        with pytest.raises(TypeError, match="Argument 'product_code_id'"):
            InstanceTemplate.create_from("id", NAME, PASSED, US, code)
    with pytest.raises(TypeError, match="Argument 'instance_template_id'"):
        InstanceTemplate(InstanceTemplatePayType.DEV, "n", InstanceTemplatePayType.DEV, PASSED, US)


@pytest.mark.parametrize("code, pay", [
    (None, "DEV"), ("", "DEV"), (CpuByolMpSubscription.get_product_code(), "MP_BYOL"),
    (GpuByolMpSubscription.get_product_code(), "MP_BYOL"), (CpuPaygMpSubscription.get_product_code(), "MP_PAYG"),
    (GpuPaygMpSubscription.get_product_code(), "MP_PAYG"), ("someothercode", "MP_PAYG"),
])
def test_pay_types(code, pay):
    assert InstanceTemplate._get_pay_type(code) is InstanceTemplatePayType[pay]


def test_text_forms_and_urls():
    t = InstanceTemplate("22.11.0", "22.11.0", InstanceTemplatePayType.DEV, datetime.datetime(2024, 2, 3, 4, 5, 6),
                         CloudRegions.region_list[0], version="22.11.0")
    assert t.friendly_name == "DEV - CPU_v_22.11.0 - 2024-02-03_04_05_06 - [container]"
    assert str(t) == "InstanceTemplate: id:22.11.0 , pay_type : DEV,  version : 22.11.0 ,  name: 22.11.0"
    assert str(InstanceTemplate("i", "n", InstanceTemplatePayType.DEV, None, US)).endswith(
        ",  version : None ,  name: n")
    assert t.product_url == CpuByolMpSubscription().get_url()
    gpu = InstanceTemplate("i", "n", InstanceTemplatePayType.MP_PAYG, PASSED, US, True, "1.4.2")
    assert gpu.product_url == GpuPaygMpSubscription().get_url()
    assert gpu.friendly_name.startswith("MP_PAYG - GPU_v_1.4.2 - ") and gpu.friendly_name.endswith(" - [us-east-1]")
    assert InstanceTemplate.DATE_FORMAT == "%Y-%m-%d_%H_%M_%S"
    assert [InstanceTemplate.NAME_GROUP_PROCESSOR_TYPE_INDEX, InstanceTemplate.NAME_GROUP_VERSION_INDEX,
            InstanceTemplate.NAME_GROUP_MIN_APP_VERSION_INDEX, InstanceTemplate.NAME_GROUP_REC_APP_VERSION_INDEX] == [
        0, 1, 3, 5]


def test_listings():
    assert [m.value for m in InstanceTemplatePayType] == ["MP_PAYG", "MP_BYOL", "DEV"]
    assert [m.value for m in MPSubscriptionType] == ["CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"]
    assert InstanceTemplatePayType("MP_BYOL") is InstanceTemplatePayType.MP_BYOL
    with pytest.raises(ValueError):
        InstanceTemplatePayType("mp_byol")
    with pytest.raises(TypeError, match=abstract_refusal("MpSubscription", ["get_instance_template_pay_type",
                                                                  "get_processor_type_name"])):
        MpSubscription()
    codes = [cls.get_product_code() for cls in LISTINGS]
    assert len(set(codes)) == 4 and all(c.isalnum() and c.islower() and len(c) in (24, 25) for c in codes)
    answers = [(cls().get_instance_template_pay_type(), cls().is_gpu, cls().get_processor_type_name()) for cls in LISTINGS]
    P, B = InstanceTemplatePayType.MP_PAYG, InstanceTemplatePayType.MP_BYOL
    assert answers == [(P, False, "CPU"), (P, True, "GPU"), (B, False, "CPU"), (B, True, "GPU")]
    for cls, code in zip(LISTINGS, codes):
        assert cls().get_product_code() == code and cls().get_url().endswith("sku=" + code)


def test_security_group_rules():
    first, second = SecurityGroupRules.inbound_list
    assert (first.from_port, first.to_port, first.ip_protocol, first.description) == (443, 443, "tcp", "Secure Http 443")
    assert (second.from_port, second.description) == (22, "SSH Access")
    assert SecurityGroupRule(443, 443, "tcp") == first and not (SecurityGroupRule(443, 443, "tcp") != first)
    assert SecurityGroupRule(443, 444, "tcp") != first and SecurityGroupRule(443, 443, "TCP") != first
    assert first != (443, 443, "tcp", "Secure Http 443")
    assert str(first) == "SecurityGroupRule : from_port : 443 , to_port: 443 , ip_protocol : tcp , description: Secure Http 443"
    assert str(SecurityGroupRule(1, 2, "udp")).endswith(" , description: None")
    with pytest.raises(TypeError):
        {first}
    with pytest.raises(TypeError, match="ip_protocol"):
        SecurityGroupRule(1, 2, 6)
