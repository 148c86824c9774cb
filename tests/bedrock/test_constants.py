import os

import pytest

import velmoracore.bedrock as bedrock
from velmoracore.bedrock import Bedrock

REGRESSION = [
    "lr - Linear Regression", "lasso - Lasso Regression", "ridge - Ridge Regression", "en - Elastic Net",
    "lar - Least Angle Regression", "llar - Lasso Least Angle Regression", "omp - Orthogonal Matching Pursuit",
    "br - Bayesian Ridge", "ard - Automatic Relevance Determination", "par - Passive Aggressive Regressor",
    "ransac - Random Sample Consensus", "tr - TheilSen Regressor", "huber - Huber Regressor", "kr - Kernel Ridge",
    "svm - Support Vector Regression", "knn - K Neighbors Regressor", "dt - Decision Tree Regressor",
    "rf - Random Forest Regressor", "et - Extra Trees Regressor", "ada - AdaBoost Regressor",
    "gbr - Gradient Boosting Regressor", "mlp - MLP Regressor", "xgboost - Extreme Gradient Boosting",
    "lightgbm - Light Gradient Boosting Machine", "catboost - CatBoost Regressor",
]
CLASSIFICATION = [
    "lr - Logistic Regression", "knn - K Neighbors Classifier", "nb - Naive Bayes", "dt - Decision Tree Classifier",
    "svm - SVM - Linear Kernel", "rbfsvm - SVM - Radial Kernel", "gpc - Gaussian Process Classifier",
    "mlp - MLP Classifier", "ridge - Ridge Classifier", "rf - Random Forest Classifier",
    "qda - Quadratic Discriminant Analysis", "ada - Ada Boost Classifier", "gbc - Gradient Boosting Classifier",
    "lda - Linear Discriminant Analysis", "et - Extra Trees Classifier", "xgboost - Extreme Gradient Boosting",
    "lightgbm - Light Gradient Boosting Machine", "catboost - CatBoost Classifier",
]
HOME = os.path.expanduser("~")

# Every constant in definition order, with its value; the type is checked exactly (1.0 is not 1).
CONSTANTS = [
    ("DEBUG", False), ("DEBUG_WEBS", False), ("CORE_VERSION", "22.11.0"), ("CONFIG_DIR", ".velmora"),
    ("WORKING_DIR", os.path.join(HOME, "velmora")), ("UDF_PATH", "udf"), ("IS_FLEET", False),
    ("SYNC_IGNORED_FILE_TYPES", [".DS_Store", ".pyc", ".so"]), ("SYNC_IGNORE_UNIX_HIDDEN_FILES", True),
    ("NODE_MODEL_CACHE_PATH", "~/model_cache"), ("API_AUTO_COMPRESS_SIZE", 10000),
    ("API_MAX_MESSAGE_FOOTER_LEN", 50000), ("API_DEFAULT_TIMEOUT_SEC", 7200), ("DATA_PROFILE_DIR", "data_profiles"),
    ("NODE_HOME_PATH", "/home/ubuntu"), ("APP_FILE_TYPE", ".vmr"),
    ("TEMP_FOLDER", os.path.join(HOME, ".velmora", "temp")),
    ("AUTOSAVE_PATH", os.path.join(HOME, "velmora", "autosave")),
    ("UPLOAD_FOLDER_IN_NODE", "/home/ubuntu/velmora/upload"), ("TEST_TUNNEL_CONNECTION_SEC", 5),
    ("TRY_RECONNECTING_FOR_SEC", 120), ("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 6),
    ("PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 60), ("LOCK_DEFAULT_TIMEOUT_SEC", 3),
    ("EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": 9000, "mlflow": 5500, "airflow": 8585}),
    ("SHEETMODEL_FILE_PREVIEW_TOP_ROWS", 500), ("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", 100),
    ("SHEETMODEL_NODE_HEARTBEAT_SEC", 30), ("SHEETMODEL_NODE_HEARTBEAT_IGNORE_ERROR_COUNT", 20),
    ("DEFAULT_CONTAINER_WORKERS", 21), ("RETRY_AFTER_CONNECTION_REFUSED", 3),
    ("RETRY_SEC_AFTER_CONNECTION_REFUSED", 1.0), ("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 100),
    ("LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 200), ("LAUNCHING_NODE_PING_SLEEP_SEC", 3),
    ("LAUNCHING_NODE_INITIAL_SLEEP_SEC", 30), ("STARTING_NODE_INITIAL_SLEEP_SEC", 10),
    ("STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC", 3), ("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 120),
    ("TIMEOUT_NODE_CONNECTION_SECS", 1200), ("API_WAIT_BETWEEN_PING_MSEC", 100),
    ("WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC", 5), ("EXCEL_CACHE_ON_NODE", "~/excel_cache"),
    ("TRY_LAUNCH_DEFAULT_DISK_SIZE", 50), ("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", 0.8),
    ("LOW_DISK_WARNING_LEVEL_PERCENTAGE", 1.0), ("LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", 20.0),
    ("MAX_EXCEL_ROWS", 1048576), ("MODELS_DIR", "models"), ("MODEL_EXPERIMENT_DIR", "logs"),
    ("MODEL_LOG_FILE", "logs.log"), ("FULL_MODEL_NAME", "model"), ("XL_MODEL_FILE_NAME", "model.xlsx"),
    ("TEMP_XL_FILE_NAME", ".model.xlsx"), ("MODEL_NOTEBOOK_NAME", "notebook.ipynb"),
    ("MODEL_STATE_BUILDING", "Building"), ("MODEL_STATE_COMPLETED", "Completed"),
    ("MODEL_REGRESSION_ALGO_LIST", REGRESSION), ("MODEL_CLASSIFICATION_ALGO_LIST", CLASSIFICATION),
    ("LIMIT_SAMPLE_SIZE", 1000), ("LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD", 50), ("LIMIT_SAMPLING_METHOD", "TOP"),
    ("SAMPLING_SIZE_DEFAULT_ALL_THRESHOLD", 10000), ("SAMPLING_SIZE_DEFAULT", 50000),
    ("SAMPLING_METHOD_DEFAULT", "TOP"), ("CLOUD_STSAUTH_VALID_DURATION_SECS", 129600),
    ("API_MAX_RECEIVED_MESSAGE_MB", 256), ("API_MAX_DECOMPRESSED_BODY_MB", 512),
]


def test_constants_in_order_with_values_and_types():
    assert len(CONSTANTS) == 68
    names = [k for k in vars(Bedrock) if not k.startswith("__")]
    assert names == [name for name, _ in CONSTANTS]
    for name, value in CONSTANTS:
        got = getattr(Bedrock, name)
        assert type(got) is type(value) and got == value, name


def test_module_make_up():
    classes = [k for k, v in vars(bedrock).items() if isinstance(v, type)]
    assert classes == [
        "Bedrock", "Err", "VMRCoreType", "VMREng", "VMRFunction", "VMRConn", "VMRConnNames", "VMRConnIcons",
        "OPResultErrorCode", "OPResult", "CurrentNodeDeployUtil", "ResourceAddress", "AWSResourceAddress",
        "VMRException", "SSOException", "SdkInteraction", "VMRFileType", "VmrDeserializer",
    ]
    public = [k for k in vars(bedrock) if not k.startswith("__")]
    assert public == classes


def test_paths_follow_the_home_directory_at_load(python_run, tmp_path):
    proc = python_run(
        "from velmoracore.bedrock import Bedrock as B; print(B.WORKING_DIR, B.TEMP_FOLDER, B.AUTOSAVE_PATH)",
        env={"HOME": str(tmp_path)},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(tmp_path / "velmora"), str(tmp_path / ".velmora" / "temp"),
                                   str(tmp_path / "velmora" / "autosave")]


@pytest.mark.parametrize("present", [True, False])
def test_is_fleet_reads_the_worker_node_marker(python_run, present):
    # The marker lives at a fixed path on the node image; let os.path.exists answer for it.
    proc = python_run(
        f"""
        import os
        real = os.path.exists
        os.path.exists = lambda p: {present} if p == "/home/ubuntu/.velmora/velmoranode" else real(p)
        from velmoracore.bedrock import Bedrock
        os.path.exists = real
        print(Bedrock.IS_FLEET)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(present)


def test_debug_can_be_switched_at_run_time():
    before = Bedrock.DEBUG
    try:
        Bedrock.DEBUG = True
        assert Bedrock.DEBUG is True
    finally:
        Bedrock.DEBUG = before


def test_loading_fails_without_the_utility_module(python_run):
    proc = python_run(
        """
        import sys
        sys.modules["velmoracore.util"] = None
        try:
            import velmoracore.bedrock
        except ImportError as e:
            print("refused:", e)
        """
    )
    assert proc.stdout.startswith("refused:") and "velmoracore.util" in proc.stdout, proc.stderr
