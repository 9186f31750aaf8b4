import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button } from './Button';

interface Props {
  children: ReactNode;
  /** Closes the vault session; its failure does not keep the page from reloading. */
  lockVault: () => Promise<unknown>;
  reload?: () => void;
}

interface State {
  hasError: boolean;
  errorName: string;
  errorMessage: string;
}

/** Replaces the whole page when rendering fails, so no half-drawn vault data stays on screen. */
export class RenderErrorBoundary extends Component<Props, State> {
  state: State = { hasError: false, errorName: '', errorMessage: '' };

  static getDerivedStateFromError(error: unknown): State {
    const { name, message } = (error ?? {}) as { name?: unknown; message?: unknown };
    return {
      hasError: true,
      errorName: typeof name === 'string' && name !== '' ? name : 'Error',
      errorMessage: typeof message === 'string' && message !== '' ? message : 'Unknown UI error',
    };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const { name, message } = (error ?? {}) as { name?: unknown; message?: unknown };
    console.error('UI render error', { name, message, componentStack: info.componentStack });
  }

  private reload = () => (this.props.reload ?? (() => window.location.reload()))();

  private lock = async () => {
    try {
      await this.props.lockVault();
    } catch {
      // Reload all the same: the fresh page starts from its first phase.
    }
    this.reload();
  };

  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <main className="shell error-boundary-shell">
        <section className="vault-panel error-boundary-panel">
          <div className="brand-line">
            <span className="kicker">Tessaryn</span>
            <h1>界面遇到错误</h1>
          </div>
          <p>已拦截前端渲染错误，保险库文件不会被删除。</p>
          <p className="status-line">{`${this.state.errorName}: ${this.state.errorMessage}`}</p>
          <div className="button-row">
            <Button variant="secondary" onClick={this.reload}>
              返回
            </Button>
            <Button variant="primary" onClick={() => void this.lock()}>
              锁定
            </Button>
          </div>
        </section>
      </main>
    );
  }
}
