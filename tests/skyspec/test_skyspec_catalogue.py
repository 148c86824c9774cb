"""Catalogue tables: the regions and instance types the product offers, compared row by row."""

REGIONS = [
    ('local', 'container', 'Local', 'Container'),
    ('AWS', 'us-east-1', 'US East (N. Virginia)', 'N. Virginia'),
    ('AWS', 'us-east-2', 'US East (Ohio)', 'Ohio'),
    ('AWS', 'us-west-1', 'US West (N. California)', 'N. California'),
    ('AWS', 'us-west-2', 'US West (Oregon)', 'Oregon'),
    ('AWS', 'af-south-1', 'Africa (Cape Town)', 'Africa'),
    ('AWS', 'ap-east-1', 'Asia Pacific (Hong Kong)', 'Hong Kong'),
    ('AWS', 'ap-south-1', 'Asia Pacific (Mumbai)', 'Mumbai'),
    ('AWS', 'ap-northeast-3', 'Asia Pacific (Osaka)', 'Osaka'),
    ('AWS', 'ap-northeast-2', 'Asia Pacific (Seoul)', 'Seoul'),
    ('AWS', 'ap-southeast-1', 'Asia Pacific (Singapore)', 'Singapore'),
    ('AWS', 'ap-southeast-2', 'Asia Pacific (Sydney)', 'Sydney'),
    ('AWS', 'ap-northeast-1', 'Asia Pacific (Tokyo)', 'Tokyo'),
    ('AWS', 'ca-central-1', 'Canada (Central)', 'Canada'),
    ('AWS', 'eu-central-1', 'Europe (Frankfurt)', 'Frankfurt'),
    ('AWS', 'eu-central-2', 'Europe (Zurich)', 'Zurich'),
    ('AWS', 'eu-west-1', 'Europe (Ireland)', 'Ireland'),
    ('AWS', 'eu-west-2', 'Europe (London)', 'London'),
    ('AWS', 'eu-south-1', 'Europe (Milan)', 'Milan'),
    ('AWS', 'eu-south-2', 'Europe (Spain)', 'Spain'),
    ('AWS', 'eu-west-3', 'Europe (Paris)', 'Paris'),
    ('AWS', 'eu-north-1', 'Europe (Stockholm)', 'Stockholm'),
    ('AWS', 'me-south-1', 'Middle East (Bahrain)', 'Bahrain'),
    ('AWS', 'me-central-1', 'Middle East (UAE)', 'UAE'),
    ('AWS', 'sa-east-1', 'South America (São Paulo)', 'São Paulo'),
    ('AWS', 'us-gov-east-1', 'US GovCloud (East)', 'US GovCloud East'),
    ('AWS', 'us-gov-west-1', 'US GovCloud (West)', 'US GovCloud West'),
]

REGION_LISTS = {
    'm6i': ['us-east-1', 'us-east-2', 'us-west-1', 'us-west-2', 'ap-south-1', 'ap-northeast-2', 'ap-southeast-1', 'ap-southeast-2', 'ap-northeast-1', 'ca-central-1', 'eu-central-1', 'eu-west-1', 'eu-west-2', 'eu-west-3', 'sa-east-1', 'eu-north-1', 'eu-south-1', 'ap-east-1'],
    'm5dn': ['us-east-1', 'us-east-2', 'us-west-2', 'ap-southeast-1', 'ap-northeast-1', 'eu-central-1', 'eu-west-1'],
    'r5dn': ['us-east-1', 'us-east-2', 'us-west-2', 'af-south-1', 'ap-northeast-2', 'ap-southeast-1', 'ap-southeast-2', 'ap-northeast-1', 'eu-central-1', 'eu-west-1', 'eu-south-1', 'eu-west-3', 'eu-north-1'],
    'r6i': ['us-east-1', 'us-east-2', 'us-west-1', 'us-west-2', 'ap-south-1', 'ap-northeast-2', 'ap-southeast-1', 'ap-southeast-2', 'ap-northeast-1', 'ca-central-1', 'eu-west-1', 'eu-west-2', 'eu-west-3', 'sa-east-1'],
    'x2idn': ['us-east-1', 'ap-south-1', 'ap-southeast-1', 'ap-northeast-1', 'eu-central-1', 'eu-west-1', 'us-west-2', 'ca-central-1'],
    'x2iedn': ['us-east-1', 'us-east-2', 'us-west-2', 'ap-southeast-1', 'ap-northeast-1', 'eu-central-1', 'eu-west-1', 'ca-central-1'],
    'g4dn': ['us-east-1', 'us-east-2', 'us-west-1', 'us-west-2', 'ap-south-1', 'ap-northeast-2', 'ap-southeast-1', 'ap-southeast-2', 'ap-northeast-1', 'ca-central-1', 'eu-central-1', 'eu-west-1', 'eu-west-2', 'eu-west-3', 'sa-east-1'],
    'g5': ['us-east-1', 'us-west-2', 'eu-west-1', 'ca-central-1', 'eu-central-1', 'us-west-1', 'ap-northeast-1', 'ap-south-1'],
    'p3': ['us-east-1', 'us-east-2', 'us-west-2', 'ap-northeast-2', 'ap-southeast-1', 'ap-southeast-2', 'ap-northeast-1', 'ca-central-1', 'eu-central-1', 'eu-west-1', 'eu-west-2'],
    'p3dn': ['us-east-1', 'us-west-2', 'ap-northeast-1'],
    'p4d': ['us-east-1', 'us-east-2', 'us-west-2', 'ap-northeast-2', 'ap-northeast-1', 'eu-central-1', 'eu-west-1'],
}

# cloud, type, power, cpu, memory, gpu, local ssd, network, families, region list (None: every region), discount
INSTANCE_TYPES = [
    ('AWS', 't3.micro', '0.1', 2, 1, 0, None, '~5', ('POPULAR', 'GENERAL_PURPOSE'), None, '0.0'),
    ('AWS', 'm5.large', '1', 2, 8, 0, None, '~10', ('POPULAR', 'GENERAL_PURPOSE'), None, '0.0'),
    ('AWS', 'm5.xlarge', '2', 4, 16, 0, None, '~10', ('GENERAL_PURPOSE',), None, '25'),
    ('AWS', 'm5.2xlarge', '4', 8, 32, 0, None, '~10', ('GENERAL_PURPOSE',), None, '37.5'),
    ('AWS', 'm5.4xlarge', '8', 16, 64, 0, None, '~10', ('GENERAL_PURPOSE',), None, '51.13'),
    ('AWS', 'm5.8xlarge', '16', 32, 128, 0, None, '10', ('GENERAL_PURPOSE',), None, '68.75'),
    ('AWS', 'm5.12xlarge', '24', 48, 192, 0, None, '10', ('GENERAL_PURPOSE',), None, '73.96'),
    ('AWS', 'm5.16xlarge', '32', 64, 256, 0, None, '10', ('GENERAL_PURPOSE',), None, '76.56'),
    ('AWS', 'm5.24xlarge', '48', 96, 384, 0, None, '20', ('GENERAL_PURPOSE',), None, '79.17'),
    ('AWS', 'm5.metal', '48', 96, 384, 0, None, '25', ('GENERAL_PURPOSE',), None, '79.17'),
    ('AWS', 'm6i.large', '1', 2, 8, 0, None, '~13', ('POPULAR', 'GENERAL_PURPOSE'), 'm6i', '0.0'),
    ('AWS', 'm6i.xlarge', '2', 4, 16, 0, None, '~13', ('GENERAL_PURPOSE',), 'm6i', '25'),
    ('AWS', 'm6i.2xlarge', '4', 8, 32, 0, None, '~13', ('GENERAL_PURPOSE',), 'm6i', '37.5'),
    ('AWS', 'm6i.4xlarge', '8', 16, 64, 0, None, '~13', ('GENERAL_PURPOSE',), 'm6i', '53.13'),
    ('AWS', 'm6i.8xlarge', '16', 32, 128, 0, None, '12.5', ('GENERAL_PURPOSE',), 'm6i', '68.75'),
    ('AWS', 'm6i.12xlarge', '24', 48, 192, 0, None, '19', ('GENERAL_PURPOSE',), 'm6i', '73.96'),
    ('AWS', 'm6i.16xlarge', '32', 64, 256, 0, None, '25', ('GENERAL_PURPOSE',), 'm6i', '76.56'),
    ('AWS', 'm6i.24xlarge', '48', 96, 384, 0, None, '37.5', ('GENERAL_PURPOSE',), 'm6i', '79.17'),
    ('AWS', 'm6i.32xlarge', '64', 128, 512, 0, None, '50', ('GENERAL_PURPOSE',), 'm6i', '82.42'),
    ('AWS', 'm6i.metal', '64', 128, 512, 0, None, '50', ('GENERAL_PURPOSE',), 'm6i', '82.42'),
    ('AWS', 'm5d.large', '1.1', 2, 8, 0, '75', '~10', ('GENERAL_PURPOSE',), None, '15.04'),
    ('AWS', 'm5d.xlarge', '2.3', 4, 16, 0, '150', '~10', ('GENERAL_PURPOSE',), None, '36.28'),
    ('AWS', 'm5d.2xlarge', '4.7', 8, 32, 0, '300', '~10', ('GENERAL_PURPOSE',), None, '46.9'),
    ('AWS', 'm5d.4xlarge', '9.4', 16, 64, 0, '2x300', '~10', ('GENERAL_PURPOSE',), None, '60.18'),
    ('AWS', 'm5d.8xlarge', '18.8', 32, 128, 0, '2x600', '10', ('GENERAL_PURPOSE',), None, '73.45'),
    ('AWS', 'm5d.12xlarge', '28.2', 48, 192, 0, '2x900', '10', ('GENERAL_PURPOSE',), None, '77.88'),
    ('AWS', 'm5d.16xlarge', '37.6', 64, 256, 0, '4x600', '20', ('GENERAL_PURPOSE',), None, '80.09'),
    ('AWS', 'm5d.24xlarge', '56.5', 96, 384, 0, '4x900', '25', ('GENERAL_PURPOSE',), None, '82.3'),
    ('AWS', 'm5d.metal', '56.5', 96, 384, 0, '4x900', '25', ('GENERAL_PURPOSE',), None, '82.3'),
    ('AWS', 'm5dn.large', '1.4', 2, 8, 0, '75', '~25', ('POPULAR', 'GENERAL_PURPOSE'), 'm5dn', '29.41'),
    ('AWS', 'm5dn.xlarge', '2.8', 4, 16, 0, '150', '~25', ('POPULAR', 'GENERAL_PURPOSE'), 'm5dn', '47.06'),
    ('AWS', 'm5dn.2xlarge', '5.6', 8, 32, 0, '300', '~25', ('POPULAR', 'GENERAL_PURPOSE'), 'm5dn', '55.88'),
    ('AWS', 'm5dn.4xlarge', '11.3', 16, 64, 0, '2x300', '~25', ('POPULAR', 'GENERAL_PURPOSE'), 'm5dn', '66.91'),
    ('AWS', 'm5dn.8xlarge', '22.6', 32, 128, 0, '2x600', '25', ('POPULAR', 'GENERAL_PURPOSE'), 'm5dn', '77.94'),
    ('AWS', 'm5dn.12xlarge', '34', 48, 192, 0, '2x900', '50', ('GENERAL_PURPOSE',), 'm5dn', '81.62'),
    ('AWS', 'm5dn.16xlarge', '45.3', 64, 256, 0, '4x600', '75', ('GENERAL_PURPOSE',), 'm5dn', '83.46'),
    ('AWS', 'm5dn.24xlarge', '68', 96, 384, 0, '4x900', '100', ('GENERAL_PURPOSE',), 'm5dn', '83.46'),
    ('AWS', 'm5dn.metal', '68', 96, 384, 0, '4x900', '100', ('GENERAL_PURPOSE',), 'm5dn', '83.46'),
    ('AWS', 'r5dn.24xlarge', '83.5', 96, 768, 0, '4x900', '100', ('MEMORY_OPTIMIZED',), 'r5dn', '85.03'),
    ('AWS', 'r5dn.metal', '83.5', 96, 768, 0, '4x900', '100', ('MEMORY_OPTIMIZED',), 'r5dn', '85.03'),
    ('AWS', 'r6i.24xlarge', '63', 96, 768, 0, None, '37.5', ('MEMORY_OPTIMIZED',), 'r6i', '82.14'),
    ('AWS', 'r6i.metal', '84', 128, 1024, 0, None, '50', ('MEMORY_OPTIMIZED',), 'r6i', '85.12'),
    ('AWS', 'r6i.32xlarge', '84', 128, 1024, 0, None, '50', ('MEMORY_OPTIMIZED',), 'r6i', '85.12'),
    ('AWS', 'x2idn.32xlarge', '138.9', 128, 2048, 0, '2x1900', '100', ('MEMORY_OPTIMIZED',), 'x2idn', '86.5'),
    ('AWS', 'x2iedn.32xlarge', '277.8', 128, 4096, 0, '2x1900', '100', ('MEMORY_OPTIMIZED',), 'x2iedn', '87.85'),
    ('AWS', 'g4dn.xlarge', '5.4', 4, 16, 1, '125', '~25', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g4dn', '31.56'),
    ('AWS', 'g4dn.2xlarge', '7.8', 8, 32, 1, '225', '~25', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g4dn', '36.17'),
    ('AWS', 'g4dn.4xlarge', '12.5', 16, 64, 1, '225', '~25', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g4dn', '50.17'),
    ('AWS', 'g4dn.8xlarge', '22.6', 32, 128, 1, '900', '50', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g4dn', '66.91'),
    ('AWS', 'g4dn.12xlarge', '40.7', 48, 192, 4, '900', '50', ('ACCELERATED_COMPUTING',), 'g4dn', '78.53'),
    ('AWS', 'g4dn.16xlarge', '45.3', 64, 256, 1, '900', '50', ('ACCELERATED_COMPUTING',), 'g4dn', '77.94'),
    ('AWS', 'g4dn.metal', '81.5', 96, 384, 8, '2x900', '100', ('ACCELERATED_COMPUTING',), 'g4dn', '86.2'),
    ('AWS', 'g5.xlarge', '10.4', 4, 16, 1, '250', '~10', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g5', '40.36'),
    ('AWS', 'g5.2xlarge', '12.6', 8, 32, 1, '450', '~10', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g5', '45.54'),
    ('AWS', 'g5.4xlarge', '16.9', 16, 64, 1, '600', '~25', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g5', '55.67'),
    ('AWS', 'g5.8xlarge', '25.5', 32, 128, 1, '900', '25', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g5', '65.69'),
    ('AWS', 'g5.12xlarge', '59', 48, 192, 4, '3800', '40', ('POPULAR', 'ACCELERATED_COMPUTING'), 'g5', '80.96'),
    ('AWS', 'g5.16xlarge', '42.6', 64, 256, 1, '1900', '25', ('ACCELERATED_COMPUTING',), 'g5', '76.56'),
    ('AWS', 'g5.24xlarge', '84.8', 96, 384, 4, '3800', '50', ('ACCELERATED_COMPUTING',), 'g5', '85.27'),
    ('AWS', 'g5.48xlarge', '169.6', 192, 768, 8, '2x3800', '100', ('ACCELERATED_COMPUTING',), 'g5', '87.48'),
    ('AWS', 'p3.2xlarge', '31.8', 8, 61, 1, None, '~10', ('ACCELERATED_COMPUTING',), 'p3', '72.55'),
    ('AWS', 'p3.8xlarge', '127.5', 32, 244, 4, None, '10', ('ACCELERATED_COMPUTING',), 'p3', '85.29'),
    ('AWS', 'p3.16xlarge', '255', 64, 488, 8, None, '25', ('ACCELERATED_COMPUTING',), 'p3', '87.75'),
    ('AWS', 'p3dn.24xlarge', '325.1', 96, 768, 8, '2x900', '100', ('ACCELERATED_COMPUTING',), 'p3dn', '87.7'),
    ('AWS', 'p4d.24xlarge', '341.3', 96, 1152, 8, '8x1000', '400', ('ACCELERATED_COMPUTING',), 'p4d', '87.92'),
    ('local', 'local.container', '1', 4, 8, 0, None, '10', ('POPULAR', 'GENERAL_PURPOSE'), None, '0.0'),
    ('AWS', 't3.small', '0.2', 2, 2, 0, None, '~5', ('POPULAR', 'GENERAL_PURPOSE'), None, '0.0'),
    ('AWS', 't3.medium', '0.4', 2, 4, 0, None, '~5', ('POPULAR', 'GENERAL_PURPOSE'), None, '0.0'),
    ('AWS', 't3.large', '0.8', 2, 8, 0, None, '~5', ('POPULAR', 'GENERAL_PURPOSE'), None, '0.0'),
]

import pytest

from velmoracore.bedrock import Bedrock
from velmoracore.skyspec import (CloudInstanceFamily, CloudInstances, CloudInstanceTypeDef, CloudRegionDef,
                                 CloudRegions, static_init)


def number(text):
    return float(text) if "." in text else int(text)


def test_region_table_row_by_row():
    assert [(r.cloud, r.name, r.long_name, r.short_name) for r in CloudRegions.region_list] == REGIONS
    assert list(vars(CloudRegions.region_list[0])) == ["cloud", "name", "long_name", "short_name"]


def test_instance_table_rows_and_records():
    table = CloudInstances.instance_type_def_list
    assert len(table) == len(INSTANCE_TYPES) == 69
    for row, want in zip(table, INSTANCE_TYPES):
        cloud, itype, power, cpu, mem, gpu, ssd, net, families, regions, discount = want
        assert row[:8] == [cloud, itype, number(power), cpu, mem, gpu, ssd, net]
        assert type(row[2]) is type(number(power)) and type(row[10]) is type(number(discount))
        assert row[8] == [CloudInstanceFamily[f] for f in families]
        assert row[9] == (REGION_LISTS[regions] if regions else [])
    # every row owns its lists
    assert len({id(r) for r in table}) == 69 and len({id(r[9]) for r in table}) == 69
    for row, rec in zip(table, CloudInstances.instance_type_list):
        assert rec.instance_type == row[1] and rec.available_regions is row[9] and rec.instance_family_list is row[8]
        assert type(rec.power) is float and type(rec.discount) is float and type(rec.memory_gb) is float
        assert type(rec.cpu_cores) is int
    dev = [r.instance_type for r in CloudInstances.instance_type_list if r.development_instance]
    assert dev == ["local.container", "t3.small", "t3.medium", "t3.large"]


def test_region_record_forms():
    local = CloudRegions.region_list[0]
    assert str(local) == "cloud: local, name : container"
    d = local.to_dict()
    assert d == {"cloud": "local", "name": "container", "long_name": "Local", "short_name": "Container"}
    again = CloudRegionDef.from_dict(d)
    assert again is not local and again != local and vars(again) == vars(local)
    assert local.is_local and not CloudRegionDef("Local", "x", "y", "z").is_local
    assert str(CloudRegionDef(None, None, None, None)) == "cloud: None, name : None"
    with pytest.raises(KeyError, match="long_name"):
        CloudRegionDef.from_dict({"cloud": "AWS", "name": "x"})
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type \\(expected dict, got list\\)"):
        CloudRegionDef.from_dict([])


@pytest.mark.parametrize("args, message", [
    (("AWS", "n", "l", 5), "Argument 'short_name' has incorrect type (expected str, got int)"),
    ((CloudInstanceFamily.POPULAR, "n", "l", "s"), "Argument 'cloud' has incorrect type (expected str, got CloudInstanceFamily)"),
])
def test_region_constructor_refuses_non_texts(args, message):
    with pytest.raises(TypeError) as info:
        CloudRegionDef(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("cloud, name, row", [
    ("aws", "US-EAST-1", 1), ("AWS", "US-WEST-2", 4), ("LOCAL", "CONTAINER", 0), ("AWS", "sa-east-1", 24),
])
def test_region_find(cloud, name, row):
    assert CloudRegions.find(cloud, name) is CloudRegions.region_list[row]


@pytest.mark.parametrize("cloud, name, error, text", [
    ("AWS", "container", SystemError, "Cold not find AWS container"),
    ("AWS", " us-east-1", SystemError, "Cold not find AWS  us-east-1"),
    ("gcp", None, SystemError, "Cold not find gcp None"),
    (None, "x", AttributeError, None),
    ("AWS", None, AttributeError, None),
    (1, "x", TypeError, "Argument 'cloud' has incorrect type (expected str, got int)"),
])
def test_region_find_failures(cloud, name, error, text):
    with pytest.raises(error) as info:
        CloudRegions.find(cloud, name)
    if text:
        assert str(info.value) == text


def test_default_and_local_regions_are_row_zero():
    row0 = CloudRegions.region_list[0]
    assert CloudRegions.default_region() is row0 and CloudRegions.get_local_container_region() is row0
    assert CloudInstances.get_local_region() is row0


def test_families():
    assert list(CloudInstanceFamily) == CloudInstanceFamily.to_list() == [
        CloudInstanceFamily.POPULAR, CloudInstanceFamily.GENERAL_PURPOSE, CloudInstanceFamily.MEMORY_OPTIMIZED,
        CloudInstanceFamily.ACCELERATED_COMPUTING]
    assert CloudInstanceFamily.to_list() is not CloudInstanceFamily.to_list()
    assert CloudInstanceFamily.GENERAL_PURPOSE == "General Purpose"
    assert CloudInstanceFamily("Memory Optimized") is CloudInstanceFamily.MEMORY_OPTIMIZED
    with pytest.raises(ValueError):
        CloudInstanceFamily("MEMORY_OPTIMIZED")


@pytest.mark.parametrize("field", ["power", "memory_gb", "discount"])
@pytest.mark.parametrize("value", ["1", "abc", b"1", None])
def test_type_record_figures_must_be_numbers(field, value):
    args = dict(cloud="AWS", instance_type="x", power=1, cpu_cores=2, memory_gb=8, gpu_cores=0, local_ssd=None,
                network=None, instance_family_list=[], available_regions=[], discount=0)
    args[field] = value
    with pytest.raises(TypeError, match=f"Argument '{field}'"):
        CloudInstanceTypeDef(**args)


def test_type_record_figures_take_any_number():
    import decimal
    import fractions

    rec = CloudInstanceTypeDef("AWS", "x", fractions.Fraction(1, 4), 2, decimal.Decimal("7.5"), 0, None, None, [], [], True)
    assert (rec.power, rec.memory_gb, rec.discount) == (0.25, 7.5, 1.0)
    assert all(type(v) is float for v in (rec.power, rec.memory_gb, rec.discount))


def test_type_record():
    rec = CloudInstanceTypeDef("AWS", "x", 1, 2, 8, 0, None, None, [], [], 25)
    assert (rec.power, rec.memory_gb, rec.discount, rec.cpu_cores) == (1.0, 8.0, 25.0, 2)
    assert rec.development_instance is False and str(rec) == "cloud: AWS, instance_type: x"
    with pytest.raises(TypeError):
        CloudInstanceTypeDef("AWS", "x", 1, 2, 8, 0, None, None, [], [])
    with pytest.raises(TypeError, match="instance_type"):
        CloudInstanceTypeDef("AWS", CloudInstanceFamily.POPULAR, 1, 2, 8, 0, None, None, [], [], 0)
    with pytest.raises(TypeError):  # the float conversion comes before the text test
        CloudInstanceTypeDef(5, "x", "1", 2, 8, 0, None, None, [], [], 0)
    empty = CloudInstanceTypeDef.get_empty()
    assert (empty.cloud, empty.instance_type, empty.cpu_cores, empty.instance_family_list, empty.available_regions) == (
        "AWS", "m5.large", 0, [CloudInstanceFamily.GENERAL_PURPOSE], [])
    assert str(empty) == "cloud: AWS, instance_type: m5.large" and not empty.is_free_tier
    free = [r.instance_type for r in CloudInstances.instance_type_list if r.is_free_tier]
    assert free == ["t3.micro"]
    assert not CloudInstanceTypeDef("aws", "t3.micro", 1, 1, 1, 0, None, None, [], [], 0).is_free_tier


P, G, M, A = (CloudInstanceFamily.POPULAR, CloudInstanceFamily.GENERAL_PURPOSE, CloudInstanceFamily.MEMORY_OPTIMIZED,
              CloudInstanceFamily.ACCELERATED_COMPUTING)
POPULAR_US_WEST_2 = ["t3.micro", "m5.large", "m6i.large", "m5dn.large", "m5dn.xlarge", "m5dn.2xlarge", "m5dn.4xlarge",
                     "m5dn.8xlarge", "g4dn.xlarge", "g4dn.2xlarge", "g4dn.4xlarge", "g4dn.8xlarge", "g5.xlarge",
                     "g5.2xlarge", "g5.4xlarge", "g5.8xlarge", "g5.12xlarge"]


@pytest.mark.parametrize("family, region, dev, expected", [
    (P, "us-west-2", False, POPULAR_US_WEST_2),
    (P, "us-west-2", True, POPULAR_US_WEST_2 + ["local.container", "t3.small", "t3.medium", "t3.large"]),
    ("Popular", "us-west-2", False, POPULAR_US_WEST_2),
    (G, "me-south-1", False, ["t3.micro"] + [f"m5.{s}" for s in ["large", "xlarge", "2xlarge", "4xlarge", "8xlarge",
                                             "12xlarge", "16xlarge", "24xlarge", "metal"]]
     + [f"m5d.{s}" for s in ["large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge",
                             "metal"]]),
    (M, "af-south-1", False, ["r5dn.24xlarge", "r5dn.metal"]),
    (A, "me-south-1", False, []),
])
def test_filter(family, region, dev, expected):
    got = CloudInstances.filter(family, region, include_development_instances=dev)
    assert [r.instance_type for r in got] == expected


def test_filter_region_is_case_sensitive_and_none_keeps_every_region():
    upper = CloudInstances.filter(P, "US-EAST-1")
    assert all(not r.available_regions for r in upper)
    assert len(CloudInstances.filter(A)) == 20


@pytest.mark.parametrize("cloud, gpu, expected", [("AWS", True, "g4dn.xlarge"), ("AWS", False, "t3.micro"),
                                                  ("AWS", 1, "g4dn.xlarge")])
def test_default_types(cloud, gpu, expected):
    rec = CloudInstances.get_default_instance_type_def(cloud, gpu)
    assert rec is CloudInstances.find("AWS", expected)


def test_find_type_and_failures():
    assert CloudInstances.find("aws", "M5.LARGE").instance_type == "m5.large"
    assert CloudInstances.find("local", "local.container").development_instance
    with pytest.raises(SystemError) as info:
        CloudInstances.find("local", "t3.micro")
    assert str(info.value) == "Cold not find local t3.micro"
    with pytest.raises(SystemError):
        CloudInstances.get_default_instance_type_def("local", False)
    with pytest.raises(TypeError) as info:
        CloudInstances.find(1, "x")
    assert str(info.value) == "Argument 'cloud' has incorrect type (expected str, got int)"


def test_rebuilds_make_new_records_and_restore_the_debug_flag(monkeypatch):
    before = CloudInstances.instance_type_list
    CloudInstances.static_init()
    assert CloudInstances.instance_type_list is not before and len(before) == 69
    assert [r.instance_type for r in CloudInstances.instance_type_list] == [r.instance_type for r in before]
    seen = []
    real = CloudInstances.static_init

    def failing():
        seen.append(Bedrock.DEBUG)
        raise RuntimeError("rebuild failed")

    Bedrock.DEBUG = False
    monkeypatch.setattr(CloudInstances, "static_init", failing)
    with pytest.raises(RuntimeError):
        CloudInstances.add_dev_instances()
    assert seen == [True] and Bedrock.DEBUG is False
    monkeypatch.setattr(CloudInstances, "static_init", real)
    CloudInstances.add_dev_instances()
    assert Bedrock.DEBUG is False and len(CloudInstances.instance_type_list) == 69


def test_static_init_decorator():
    class Plain:
        pass

    class Off:
        static_init = None

    assert static_init(Plain) is Plain and static_init(Off) is Off
    calls = []

    class On:
        @classmethod
        def static_init(cls):
            calls.append(cls)

    assert static_init(On) is On and calls == [On]
