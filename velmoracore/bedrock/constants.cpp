// Bedrock: the constants that more than one module shares, as class attributes in definition order.
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "bedrock.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace bedrock {
namespace {

using TextList = std::vector<const char*>;
using PortMap = std::vector<std::pair<const char*, long>>;
// A value computed when the module loads, from the constants defined before it.
using Computed = std::function<py::object(const py::dict& defined)>;
using Value = std::variant<bool, long, double, const char*, TextList, PortMap, Computed>;

struct Constant {
  const char* name;
  Value value;
};

py::object home_text() { return py::str(path_home.get()()); }

py::object path_join(std::initializer_list<py::handle> parts) {
  py::tuple args(parts.size());
  size_t i = 0;
  for (py::handle p : parts) args[i++] = py::reinterpret_borrow<py::object>(p);
  return os_path_join.get()(*args);
}

const TextList kRegressionAlgos = {
    "lr - Linear Regression", "lasso - Lasso Regression", "ridge - Ridge Regression", "en - Elastic Net",
    "lar - Least Angle Regression", "llar - Lasso Least Angle Regression", "omp - Orthogonal Matching Pursuit",
    "br - Bayesian Ridge", "ard - Automatic Relevance Determination", "par - Passive Aggressive Regressor",
    "ransac - Random Sample Consensus", "tr - TheilSen Regressor", "huber - Huber Regressor",
    "kr - Kernel Ridge", "svm - Support Vector Regression", "knn - K Neighbors Regressor",
    "dt - Decision Tree Regressor", "rf - Random Forest Regressor", "et - Extra Trees Regressor",
    "ada - AdaBoost Regressor", "gbr - Gradient Boosting Regressor", "mlp - MLP Regressor",
    "xgboost - Extreme Gradient Boosting", "lightgbm - Light Gradient Boosting Machine",
    "catboost - CatBoost Regressor"};

const TextList kClassificationAlgos = {
    "lr - Logistic Regression", "knn - K Neighbors Classifier", "nb - Naive Bayes",
    "dt - Decision Tree Classifier", "svm - SVM - Linear Kernel", "rbfsvm - SVM - Radial Kernel",
    "gpc - Gaussian Process Classifier", "mlp - MLP Classifier", "ridge - Ridge Classifier",
    "rf - Random Forest Classifier", "qda - Quadratic Discriminant Analysis", "ada - Ada Boost Classifier",
    "gbc - Gradient Boosting Classifier", "lda - Linear Discriminant Analysis", "et - Extra Trees Classifier",
    "xgboost - Extreme Gradient Boosting", "lightgbm - Light Gradient Boosting Machine",
    "catboost - CatBoost Classifier"};

const std::vector<Constant>& constants() {
  static const std::vector<Constant> table = {
      {"DEBUG", false},
      {"DEBUG_WEBS", false},
      {"CORE_VERSION", "22.11.0"},
      {"CONFIG_DIR", ".velmora"},
      {"WORKING_DIR", Computed([](const py::dict&) { return path_join({home_text(), py::str("velmora")}); })},
      {"UDF_PATH", "udf"},
      // Whether this process runs on a worker node: the node image carries the marker path.
      {"IS_FLEET", Computed([](const py::dict&) {
         return os_path_exists.get()("/home/ubuntu/.velmora/velmoranode");
       })},
      {"SYNC_IGNORED_FILE_TYPES", TextList{".DS_Store", ".pyc", ".so"}},
      {"SYNC_IGNORE_UNIX_HIDDEN_FILES", true},
      {"NODE_MODEL_CACHE_PATH", "~/model_cache"},
      {"API_AUTO_COMPRESS_SIZE", 10000L},
      {"API_MAX_MESSAGE_FOOTER_LEN", 50000L},
      {"API_DEFAULT_TIMEOUT_SEC", 7200L},
      {"DATA_PROFILE_DIR", "data_profiles"},
      {"NODE_HOME_PATH", "/home/ubuntu"},
      {"APP_FILE_TYPE", ".vmr"},
      {"TEMP_FOLDER", Computed([](const py::dict& d) {
         return path_join({home_text(), d["CONFIG_DIR"], py::str("temp")});
       })},
      {"AUTOSAVE_PATH", Computed([](const py::dict& d) { return path_join({d["WORKING_DIR"], py::str("autosave")}); })},
      {"UPLOAD_FOLDER_IN_NODE", "/home/ubuntu/velmora/upload"},
      {"TEST_TUNNEL_CONNECTION_SEC", 5L},
      {"TRY_RECONNECTING_FOR_SEC", 120L},
      {"TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 6L},
      {"PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 60L},
      {"LOCK_DEFAULT_TIMEOUT_SEC", 3L},
      {"EXT_SVC_DEFAULT_PORTS", PortMap{{"jupyter_lab", 9000}, {"mlflow", 5500}, {"airflow", 8585}}},
      {"SHEETMODEL_FILE_PREVIEW_TOP_ROWS", 500L},
      {"KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", 100L},
      {"SHEETMODEL_NODE_HEARTBEAT_SEC", 30L},
      {"SHEETMODEL_NODE_HEARTBEAT_IGNORE_ERROR_COUNT", 20L},
      {"DEFAULT_CONTAINER_WORKERS", 21L},
      {"RETRY_AFTER_CONNECTION_REFUSED", 3L},
      {"RETRY_SEC_AFTER_CONNECTION_REFUSED", 1.0},
      {"LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 100L},
      {"LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 200L},
      {"LAUNCHING_NODE_PING_SLEEP_SEC", 3L},
      {"LAUNCHING_NODE_INITIAL_SLEEP_SEC", 30L},
      {"STARTING_NODE_INITIAL_SLEEP_SEC", 10L},
      {"STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC", 3L},
      {"START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 120L},
      {"TIMEOUT_NODE_CONNECTION_SECS", 1200L},
      {"API_WAIT_BETWEEN_PING_MSEC", 100L},
      {"WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC", 5L},
      {"EXCEL_CACHE_ON_NODE", "~/excel_cache"},
      {"TRY_LAUNCH_DEFAULT_DISK_SIZE", 50L},
      {"DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", 0.8},
      {"LOW_DISK_WARNING_LEVEL_PERCENTAGE", 1.0},
      {"LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", 20.0},
      {"MAX_EXCEL_ROWS", 1048576L},
      {"MODELS_DIR", "models"},
      {"MODEL_EXPERIMENT_DIR", "logs"},
      {"MODEL_LOG_FILE", "logs.log"},
      {"FULL_MODEL_NAME", "model"},
      {"XL_MODEL_FILE_NAME", "model.xlsx"},
      {"TEMP_XL_FILE_NAME", Computed([](const py::dict& d) {
         return vmr::add(py::str("."), d["XL_MODEL_FILE_NAME"]);
       })},
      {"MODEL_NOTEBOOK_NAME", "notebook.ipynb"},
      {"MODEL_STATE_BUILDING", "Building"},
      {"MODEL_STATE_COMPLETED", "Completed"},
      {"MODEL_REGRESSION_ALGO_LIST", kRegressionAlgos},
      {"MODEL_CLASSIFICATION_ALGO_LIST", kClassificationAlgos},
      {"LIMIT_SAMPLE_SIZE", 1000L},
      {"LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD", 50L},
      {"LIMIT_SAMPLING_METHOD", "TOP"},
      {"SAMPLING_SIZE_DEFAULT_ALL_THRESHOLD", 10000L},
      {"SAMPLING_SIZE_DEFAULT", 50000L},
      {"SAMPLING_METHOD_DEFAULT", "TOP"},
      {"CLOUD_STSAUTH_VALID_DURATION_SECS", 129600L},
      // MiB of one message a node sends (its fragments together) and of one decompressed body;
      // a file chunk of the configured upload chunk size is always allowed.
      {"API_MAX_RECEIVED_MESSAGE_MB", 256L},
      {"API_MAX_DECOMPRESSED_BODY_MB", 512L},
  };
  return table;
}

struct ToPython {
  const py::dict& defined;
  py::object operator()(bool v) const { return py::bool_(v); }
  py::object operator()(long v) const { return py::int_(v); }
  py::object operator()(double v) const { return py::float_(v); }
  py::object operator()(const char* v) const { return py::str(v); }
  py::object operator()(const TextList& v) const {
    py::list list;
    for (const char* s : v) list.append(py::str(s));
    return list;
  }
  py::object operator()(const PortMap& v) const {
    py::dict map;
    for (const auto& [k, port] : v) map[py::str(k)] = py::int_(port);
    return map;
  }
  py::object operator()(const Computed& f) const { return f(defined); }
};

}  // namespace

void build_constants(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder cls(ctx, "Bedrock");
  cls.doc("Constants shared by more than one module: versions, folders, limits, time-outs and sampling defaults.");
  py::dict defined;
  for (const Constant& c : constants()) {
    py::object value = std::visit(ToPython{defined}, c.value);
    defined[py::str(c.name)] = value;
    cls.attr(c.name, value);
  }
  state().bedrock = cls.build();
}

}  // namespace bedrock
