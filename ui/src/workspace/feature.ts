// The workspace frame: the sidebar's and top bar's navigation, the catalogue actions, and the rule
// that a filter change starts the list at its first page.
import { createCatalogueActions } from '../sidebar/catalogueActions';
import type { Root } from '../state/root';
import { createWorkspaceActions, type RecordPane } from './navigation';

export function createWorkspaceFeature(root: Root, records: RecordPane) {
  return {
    actions: createWorkspaceActions(root, records),
    catalogue: createCatalogueActions(root),
    dispose() {},
  };
}

export type WorkspaceFeature = ReturnType<typeof createWorkspaceFeature>;
