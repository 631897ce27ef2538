#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <lbfgs.h>

#include "internal.hpp"

namespace prophet::detail {
namespace {

// The negative log posterior of the MAP problem in w = [k, m, delta (S),
// beta (K)] and sigma, without constant terms:
//   F = w'Lw/2 + |delta|/tau + 2 sigma^2 + N log sigma + RSS(w) / (2 sigma^2)
// with L the normal priors' precisions. RSS is a quadratic form around
// `center`, so every step costs O(P^2) or O(P^3) whatever the number of rows.
struct Problem {
  Eigen::MatrixXd gram;
  Eigen::VectorXd zr;  // Z'(y - Z center)
  double rr = 0.0;     // |y - Z center|^2
  Eigen::VectorXd center;
  Eigen::VectorXd precision;  // prior precision per element of w (0 for delta)
  double n_rows = 0.0;
  int s = 0;
  double inv_tau = 0.0;

  double rss(const Eigen::VectorXd& w) const {
    const Eigen::VectorXd d = w - center;
    return rr - 2.0 * d.dot(zr) + d.dot(gram * d);
  }
  // Gradient of RSS / 2.
  Eigen::VectorXd rss_half_grad(const Eigen::VectorXd& w) const { return gram * (w - center) - zr; }
  // RSS, and the gradient of RSS / 2 into `half_grad`, with one product by
  // the Gram matrix.
  double rss_with_half_grad(const Eigen::Ref<const Eigen::VectorXd>& w, Eigen::Ref<Eigen::VectorXd> half_grad) const {
    const Eigen::VectorXd d = w - center;
    half_grad.noalias() = gram * d;
    const double value = rr - 2.0 * d.dot(zr) + d.dot(half_grad);
    half_grad -= zr;
    return value;
  }

  double l1(const Eigen::Ref<const Eigen::VectorXd>& w) const { return w.segment(2, s).lpNorm<1>() * inv_tau; }

  // The part of F that depends on w, for a fixed sigma^2.
  double objective_w(const Eigen::VectorXd& w, double sigma2) const {
    return 0.5 * w.cwiseAbs2().dot(precision) + l1(w) + std::max(rss(w), 0.0) / (2.0 * sigma2);
  }
};

// sigma^2 that minimizes F for a given RSS: the root of 4 s^4 + N s^2 = RSS.
double best_sigma2(double rss, double n) {
  rss = std::max(rss, 0.0);
  return 2.0 * rss / (n + std::sqrt(n * n + 16.0 * rss));
}

// Minimizes the w part of F for a fixed sigma^2: a quadratic with an L1 term
// on delta. Each step solves the quadratic exactly on the coefficients that
// are free (k, m, beta and the non-zero changes, with their signs fixed) and
// then walks towards that solution only as far as the signs stay valid, the
// feature-sign method of Lee et al. (2007). Returns false when it ran out of
// steps.
bool solve_w(const Problem& pr, double sigma2, Eigen::VectorXd& w) {
  const auto p = w.size();
  const Eigen::MatrixXd hess = [&] {
    Eigen::MatrixXd h = pr.gram / sigma2;
    h.diagonal() += pr.precision;
    return h;
  }();
  const double lam = pr.inv_tau;
  const double tol = 1e-9 * std::max(lam, 1.0);
  const auto is_delta = [&](Eigen::Index i) { return i >= 2 && i < 2 + pr.s; };
  std::vector<signed char> sign(static_cast<std::size_t>(p), 0);
  for (Eigen::Index i = 2; i < 2 + pr.s; ++i) sign[static_cast<std::size_t>(i)] = w(i) > 0 ? 1 : w(i) < 0 ? -1 : 0;

  const auto smooth_grad = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
    return x.cwiseProduct(pr.precision) + pr.rss_half_grad(x) / sigma2;
  };

  const int max_steps = 50 * static_cast<int>(p) + 100;
  for (int step = 0; step < max_steps; ++step) {
    const Eigen::VectorXd g = smooth_grad(w);
    // Optimality of the free coefficients.
    double worst_free = 0.0;
    for (Eigen::Index i = 0; i < p; ++i) {
      if (is_delta(i) && sign[static_cast<std::size_t>(i)] == 0) continue;
      worst_free = std::max(worst_free, std::abs(g(i) + (is_delta(i) ? lam * sign[static_cast<std::size_t>(i)] : 0.0)));
    }
    if (worst_free <= tol * std::max(1.0, g.cwiseAbs().maxCoeff() * 1e-3)) {
      // Free part optimal: let in the zero change that most wants to move.
      Eigen::Index enter = -1;
      double most = lam + tol;
      for (Eigen::Index i = 2; i < 2 + pr.s; ++i) {
        if (sign[static_cast<std::size_t>(i)] == 0 && std::abs(g(i)) > most) {
          most = std::abs(g(i));
          enter = i;
        }
      }
      if (enter < 0) return true;
      sign[static_cast<std::size_t>(enter)] = g(enter) > 0 ? -1 : 1;
    }

    std::vector<Eigen::Index> free;
    for (Eigen::Index i = 0; i < p; ++i) {
      if (!is_delta(i) || sign[static_cast<std::size_t>(i)] != 0) free.push_back(i);
    }
    const auto nf = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd h_ff(nf, nf);
    Eigen::VectorXd rhs(nf);
    const Eigen::VectorXd g_now = smooth_grad(w);
    for (Eigen::Index a = 0; a < nf; ++a) {
      const Eigen::Index i = free[static_cast<std::size_t>(a)];
      for (Eigen::Index b = 0; b < nf; ++b) h_ff(a, b) = hess(i, free[static_cast<std::size_t>(b)]);
      rhs(a) = -(g_now(i) + (is_delta(i) ? lam * sign[static_cast<std::size_t>(i)] : 0.0));
    }
    const Eigen::VectorXd move = h_ff.ldlt().solve(rhs);
    Eigen::VectorXd target = w;
    for (Eigen::Index a = 0; a < nf; ++a) target(free[static_cast<std::size_t>(a)]) += move(a);

    // Candidates: the full step and every point where a change crosses zero.
    std::vector<double> alphas{1.0};
    for (Eigen::Index i = 2; i < 2 + pr.s; ++i) {
      if (w(i) != 0.0 && target(i) * w(i) < 0.0) alphas.push_back(w(i) / (w(i) - target(i)));
    }
    const double f_now = pr.objective_w(w, sigma2);
    double best_f = f_now;
    Eigen::VectorXd best = w;
    for (const double a : alphas) {
      Eigen::VectorXd x = w + a * (target - w);
      for (Eigen::Index i = 2; i < 2 + pr.s; ++i) {
        if (w(i) != 0.0 && x(i) * w(i) <= 0.0) x(i) = 0.0;
      }
      const double f = pr.objective_w(x, sigma2);
      if (f < best_f) {
        best_f = f;
        best = std::move(x);
      }
    }
    if (!(best_f < f_now - 1e-15 * std::abs(f_now))) {
      // No progress left at this precision.
      return true;
    }
    w = std::move(best);
    for (Eigen::Index i = 2; i < 2 + pr.s; ++i) sign[static_cast<std::size_t>(i)] = w(i) > 0 ? 1 : w(i) < 0 ? -1 : 0;
  }
  return false;
}

// Minimizes F by turns in w (exactly, for the current sigma) and in sigma
// (in closed form) until F settles. Returns sigma.
double solve_map(const Problem& pr, Eigen::VectorXd& w, double sigma) {
  double sigma2 = sigma * sigma;
  double f_prev = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 200; ++round) {
    solve_w(pr, sigma2, w);
    const double rss = std::max(pr.rss(w), 0.0);
    const double next = best_sigma2(rss, pr.n_rows);
    if (!(next > 0.0)) break;  // an exact fit: sigma has no minimum
    sigma2 = next;
    const double f = pr.objective_w(w, sigma2) + 2.0 * sigma2 + 0.5 * pr.n_rows * std::log(sigma2);
    if (std::isfinite(f_prev) && std::abs(f_prev - f) <= 1e-13 * std::max({std::abs(f), std::abs(f_prev), 1.0})) break;
    f_prev = f;
  }
  return std::sqrt(sigma2);
}

// Curvature pairs (step, change of gradient) of the latest iterations: the
// quasi-Newton picture of the Hessian with which Stan's relative gradient
// test measures the gradient.
class CurvatureHistory {
 public:
  void clear() {
    steps_.clear();
    changes_.clear();
  }
  void add(Eigen::VectorXd step, Eigen::VectorXd change) {
    if (!(step.dot(change) > 0.0)) return;  // no curvature to learn from
    if (steps_.size() == k_pairs) {
      steps_.erase(steps_.begin());
      changes_.erase(changes_.begin());
    }
    steps_.push_back(std::move(step));
    changes_.push_back(std::move(change));
  }
  // |g' H^-1 g| by the two-loop recursion; H is the identity without pairs.
  double inverse_norm(const Eigen::VectorXd& g) const {
    Eigen::VectorXd q = g;
    const std::size_t n = steps_.size();
    std::vector<double> alpha(n);
    for (std::size_t i = n; i-- > 0;) {
      alpha[i] = steps_[i].dot(q) / steps_[i].dot(changes_[i]);
      q -= alpha[i] * changes_[i];
    }
    if (n > 0) q *= steps_[n - 1].dot(changes_[n - 1]) / changes_[n - 1].squaredNorm();
    for (std::size_t i = 0; i < n; ++i) {
      const double beta = changes_[i].dot(q) / steps_[i].dot(changes_[i]);
      q += (alpha[i] - beta) * steps_[i];
    }
    return std::abs(g.dot(q));
  }

 private:
  static constexpr std::size_t k_pairs = 5;  // the search's history size
  std::vector<Eigen::VectorXd> steps_;
  std::vector<Eigen::VectorXd> changes_;
};

// The reference fits the same posterior with Stan's L-BFGS from a fixed
// starting point and stops at Stan's tolerances. Where the data pin the
// maximum down, that and the exact solve agree; where they barely do (a
// seasonality of order 10 seen through monthly samples, strongly correlated
// changepoints) the answer is where the search stopped, and only the same
// kind of search from the same start lands near it. So the search runs the
// same way: variables w and log sigma without a Jacobian term, history 5,
// Wolfe line search (c1 1e-4, c2 0.9), and Stan's stopping rules.
struct Search {
  const Problem* pr = nullptr;
  Eigen::Index p = 0;
  double f_prev = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd x_prev;
  Eigen::VectorXd g_prev;
  CurvatureHistory curvature;
  int iters = 0;
};

// F at (w, log sigma), given RSS(w) clamped at 0.
double objective_ws(const Problem& pr, const Eigen::Ref<const Eigen::VectorXd>& w, double log_sigma, double rss) {
  const double sigma2 = std::exp(2.0 * log_sigma);
  return 0.5 * w.cwiseAbs2().dot(pr.precision) + pr.l1(w) + 2.0 * sigma2 + pr.n_rows * log_sigma +
         rss / (2.0 * sigma2);
}

double objective_ws(const Problem& pr, const Eigen::VectorXd& w, double log_sigma) {
  return objective_ws(pr, w, log_sigma, std::max(pr.rss(w), 0.0));
}

lbfgsfloatval_t search_evaluate(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g, int n,
                                lbfgsfloatval_t /*step*/) {
  const Search& search = *static_cast<const Search*>(instance);
  const Problem& pr = *search.pr;
  const Eigen::Map<const Eigen::VectorXd> w(x, search.p);
  const double log_sigma = x[n - 1];
  const double sigma2 = std::exp(2.0 * log_sigma);
  Eigen::Map<Eigen::VectorXd> gw(g, search.p);
  const double rss = std::max(pr.rss_with_half_grad(w, gw), 0.0);
  const double f = objective_ws(pr, w, log_sigma, rss);
  gw = w.cwiseProduct(pr.precision) + gw / sigma2;
  // d|x|/dx taken as 0 at 0, as Stan's autodiff does.
  for (Eigen::Index i = 2; i < 2 + pr.s; ++i) {
    gw(i) += w(i) > 0.0 ? pr.inv_tau : w(i) < 0.0 ? -pr.inv_tau : 0.0;
  }
  g[n - 1] = 4.0 * sigma2 + pr.n_rows - rss / sigma2;
  return std::isfinite(f) ? f : std::numeric_limits<double>::max();
}

int search_progress(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g, lbfgsfloatval_t fx,
                    lbfgsfloatval_t /*xnorm*/, lbfgsfloatval_t gnorm, lbfgsfloatval_t /*step*/, int n, int k,
                    int /*ls*/) {
  auto& search = *static_cast<Search*>(instance);
  ++search.iters;
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const Eigen::Map<const Eigen::VectorXd> now(x, n);
  bool done = gnorm < 1e-8;
  if (!std::isnan(search.f_prev)) {
    const double change = std::abs(search.f_prev - fx);
    done = done || change < 1e-12 ||
           change / std::max({std::abs(search.f_prev), std::abs(fx), eps}) < 1e4 * eps ||
           (now - search.x_prev).norm() < 1e-8;
  }
  const Eigen::Map<const Eigen::VectorXd> grad(g, n);
  // A run started again after a failed line search has no pairs yet.
  if (k == 1) search.curvature.clear();
  if (search.x_prev.size() == n) search.curvature.add(now - search.x_prev, grad - search.g_prev);
  if (!done) done = search.curvature.inverse_norm(grad) / std::max(std::abs(fx), eps) < 1e7 * eps;
  search.f_prev = fx;
  search.x_prev = now;
  search.g_prev = grad;
  return done ? 1 : 0;
}

constexpr int k_max_search_iterations = 10000;

bool line_search_failed(int rc) {
  switch (rc) {
    case LBFGSERR_ROUNDING_ERROR:
    case LBFGSERR_MINIMUMSTEP:
    case LBFGSERR_MAXIMUMSTEP:
    case LBFGSERR_MAXIMUMLINESEARCH:
    case LBFGSERR_WIDTHTOOSMALL:
    case LBFGSERR_INCORRECT_TMINMAX:
    case LBFGSERR_OUTOFINTERVAL:
      return true;
    default:
      return false;
  }
}

// Runs the search from (w, log sigma). Returns false, leaving both as they
// were, when it found no point better than the start.
bool search_map(const Problem& pr, Eigen::VectorXd& w, double& log_sigma) {
  const Eigen::Index p = w.size();
  std::vector<lbfgsfloatval_t> x(static_cast<std::size_t>(p) + 1);
  std::copy(w.data(), w.data() + p, x.begin());
  x.back() = log_sigma;
  const double f_start = objective_ws(pr, w, log_sigma);
  lbfgs_parameter_t param;
  lbfgs_parameter_init(&param);
  param.m = 5;
  param.epsilon = 0.0;  // the stopping rules live in search_progress
  param.past = 0;
  param.ftol = 1e-4;
  param.wolfe = 0.9;
  param.gtol = 0.9;
  param.linesearch = LBFGS_LINESEARCH_MORETHUENTE;
  Search search;
  search.pr = &pr;
  search.p = p;
  lbfgsfloatval_t fx = 0.0;
  // A line search that fails (typically at a kink of |delta|) restarts the
  // search from the last accepted point with a fresh curvature history, as
  // Stan resets its Hessian approximation. A restarted search that fails
  // before accepting a single step ends it.
  while (search.iters < k_max_search_iterations) {
    param.max_iterations = k_max_search_iterations - search.iters;
    const int iters_before = search.iters;
    const int rc = lbfgs(static_cast<int>(x.size()), x.data(), &fx, search_evaluate, search_progress, &search, &param);
    if (!line_search_failed(rc) || search.iters == iters_before) break;
  }
  Eigen::VectorXd found = Eigen::Map<const Eigen::VectorXd>(x.data(), p);
  const double found_log_sigma = x.back();
  const double f_found = objective_ws(pr, found, found_log_sigma);
  if (!(std::isfinite(f_found) && f_found < f_start)) return false;
  w = std::move(found);
  log_sigma = found_log_sigma;
  return true;
}

// Exact residual sums around `w` from the rows themselves, used when the fit
// is so close that the sums of squares from the normal equations lose their
// digits to cancellation.
void recenter(Problem& pr, const Eigen::VectorXd& w, const Rows& rows, std::size_t n,
              const std::vector<Seasonality>& seasonalities, std::span<const double> cp_days,
              double span_days, double y_scale) {
  const auto p = w.size();
  const auto s = static_cast<Eigen::Index>(cp_days.size());
  const auto k = static_cast<Eigen::Index>(seasonality_columns(seasonalities));
  constexpr std::size_t block_rows = 1024;
  Eigen::MatrixXd z(static_cast<Eigen::Index>(block_rows), p);
  Eigen::VectorXd zr = Eigen::VectorXd::Zero(p);
  double rr = 0.0;
  for (std::size_t row = 0; row < n; row += block_rows) {
    const std::size_t len = std::min(block_rows, n - row);
    const auto b = static_cast<Eigen::Index>(len);
    for (std::size_t i = 0; i < len; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      const double u = rows.days[row + i];
      z(r, 0) = u / span_days;
      z(r, 1) = 1.0;
      for (Eigen::Index j = 0; j < s; ++j) {
        const double c = cp_days[static_cast<std::size_t>(j)];
        z(r, 2 + j) = u >= c ? (u - c) / span_days : 0.0;
      }
    }
    fill_features(seasonalities, std::span<const TimeNs>(rows.ds).subspan(row, len),
                  z.block(0, 2 + s, b, k));
    Eigen::VectorXd resid = -(z.topRows(b) * w);
    for (std::size_t i = 0; i < len; ++i) resid(static_cast<Eigen::Index>(i)) += rows.y[row + i] / y_scale;
    zr.noalias() += z.topRows(b).transpose() * resid;
    rr += resid.squaredNorm();
  }
  pr.center = w;
  pr.zr = zr;
  pr.rr = rr;
}

}  // namespace

void needed_marks(const Model::State& state, std::size_t n, std::vector<std::size_t>& marks,
                  const Rows& rows) {
  int n_changepoints = state.n_changepoints;
  for (const std::size_t r : changepoint_rows(n, n_changepoints, state.settings.changepoint_range)) {
    const auto first = std::lower_bound(rows.ds.begin(), rows.ds.begin() + static_cast<std::ptrdiff_t>(n),
                                         rows.ds[r]);
    marks.push_back(static_cast<std::size_t>(first - rows.ds.begin()));
  }
  marks.push_back(n);
}

void fit_rows(Model::State& state, const Rows& rows, std::size_t n, const RowSums& sums) {
  if (n < 2) throw std::invalid_argument("prophet fit: fewer than 2 rows with a value");
  const auto first = rows.ds.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(n);
  state.n_train = n;
  state.start = rows.ds[0];
  state.t_scale = rows.ds[n - 1] - rows.ds[0];
  if (state.t_scale <= 0) throw std::invalid_argument("prophet fit: all rows have the same ds");
  const double span_days = rows.days[n - 1];

  double y_abs_max = 0.0;
  double y_min = rows.y[0];
  double y_max = rows.y[0];
  for (std::size_t i = 0; i < n; ++i) {
    y_abs_max = std::max(y_abs_max, std::abs(rows.y[i]));
    y_min = std::min(y_min, rows.y[i]);
    y_max = std::max(y_max, rows.y[i]);
  }
  state.y_scale = y_abs_max == 0.0 ? 1.0 : y_abs_max;
  const double ys = state.y_scale;

  const auto cp_rows = changepoint_rows(n, state.n_changepoints, state.settings.changepoint_range);
  state.changepoints.clear();
  state.changepoints_t.clear();
  std::vector<std::size_t> cp_starts;
  std::vector<double> cp_days;
  for (const std::size_t r : cp_rows) {
    state.changepoints.push_back(rows.ds[r]);
    state.changepoints_t.push_back(static_cast<double>(rows.ds[r] - state.start) /
                                   static_cast<double>(state.t_scale));
    cp_starts.push_back(static_cast<std::size_t>(std::lower_bound(first, last, rows.ds[r]) - first));
    cp_days.push_back(rows.days[r]);
  }
  const bool dummy = cp_rows.empty();
  if (dummy) {
    // One changepoint at the start keeps the parameter layout; its rate
    // change is folded into k after the fit.
    state.changepoints_t.push_back(0.0);
    cp_starts.push_back(0);
    cp_days.push_back(0.0);
  }

  const int s = static_cast<int>(cp_days.size());
  const int k = seasonality_columns(state.seasonalities);
  const int p = 2 + s + k;

  // Start as the reference fit does: the line through the first and the
  // last row, no changes, no seasonality, sigma 1.
  const std::size_t i1 = static_cast<std::size_t>(std::lower_bound(first, last, rows.ds[n - 1]) - first);
  std::vector<double> x(static_cast<std::size_t>(p) + 1, 0.0);
  x[0] = (rows.y[i1] - rows.y[0]) / ys;
  x[1] = rows.y[0] / ys;

  if (y_min == y_max) {
    x[static_cast<std::size_t>(p)] = std::log(1e-9);
  } else {
    Problem pr;
    auto eq = sums.equations(n, cp_starts, cp_days, span_days, ys);
    pr.gram = std::move(eq.gram);
    pr.zr = std::move(eq.zy);
    pr.rr = eq.yy;
    pr.center = Eigen::VectorXd::Zero(p);
    pr.precision = Eigen::VectorXd::Zero(p);
    pr.precision(0) = 1.0 / 25.0;
    pr.precision(1) = 1.0 / 25.0;
    if (state.seasonalities.empty()) {
      pr.precision(p - 1) = 1.0;
    } else {
      int col = 2 + s;
      for (const auto& season : state.seasonalities) {
        for (int j = 0; j < 2 * season.fourier_order; ++j) {
          pr.precision(col++) = 1.0 / (season.prior_scale * season.prior_scale);
        }
      }
    }
    pr.n_rows = static_cast<double>(n);
    pr.s = s;
    pr.inv_tau = 1.0 / state.settings.changepoint_prior_scale;
    Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(x.data(), p);
    double sigma = 1.0;
    double log_sigma = 0.0;
    if (state.settings.optimizer == Optimizer::lbfgs && search_map(pr, w, log_sigma)) {
      sigma = std::exp(log_sigma);
    } else {
      sigma = solve_map(pr, w, 1.0);
    }
    if (pr.rss(w) < 1e-8 * std::max(eq.yy, 1e-300)) {
      // Nearly exact fits lose the residual to cancellation in the normal
      // equations; sums around the current fit keep its digits.
      recenter(pr, w, rows, n, state.seasonalities, cp_days, span_days, ys);
      sigma = solve_map(pr, w, sigma);
    }
    std::copy(w.data(), w.data() + p, x.begin());
    x[static_cast<std::size_t>(p)] = std::log(sigma);
  }

  Params& params = state.params;
  params.k = x[0];
  params.m = x[1];
  params.delta.assign(x.begin() + 2, x.begin() + 2 + s);
  params.beta.assign(x.begin() + 2 + s, x.begin() + p);
  params.sigma_obs = std::exp(x[static_cast<std::size_t>(p)]);
  if (dummy) {
    params.k += params.delta[0];
    params.delta[0] = 0.0;
  }
  state.fitted = true;
}

}  // namespace prophet::detail
